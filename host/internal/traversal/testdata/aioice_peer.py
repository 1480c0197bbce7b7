"""An independent ICE agent (aioice) for the direct-path tests.

usage: aioice_peer.py WORKDIR controlling|controlled

Gathers its host candidates, writes WORKDIR/local.json (ufrag, password, candidates),
waits for WORKDIR/remote.json of the same form, connects, writes WORKDIR/connected and
then answers every datagram with "echo:" followed by it.
"""

import asyncio
import json
import os
import sys

import aioice


def write_atomically(path, text):
    with open(path + ".tmp", "w") as out:
        out.write(text)
    os.rename(path + ".tmp", path)


async def main(workdir, controlling):
    connection = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await connection.gather_candidates()
    local = {
        "ufrag": connection.local_username,
        "password": connection.local_password,
        "candidates": [c.to_sdp() for c in connection.local_candidates],
    }
    write_atomically(os.path.join(workdir, "local.json"), json.dumps(local))

    remote_path = os.path.join(workdir, "remote.json")
    # The test writes it once its own side has gathered; it ends this process if not.
    while not os.path.exists(remote_path):
        await asyncio.sleep(0.05)
    with open(remote_path) as source:
        remote = json.load(source)
    connection.remote_username = remote["ufrag"]
    connection.remote_password = remote["password"]
    for text in remote["candidates"]:
        await connection.add_remote_candidate(aioice.Candidate.from_sdp(text))
    await connection.add_remote_candidate(None)
    await asyncio.wait_for(connection.connect(), 20)
    write_atomically(os.path.join(workdir, "connected"), "1")
    while True:
        data = await connection.recv()
        await connection.send(b"echo:" + data)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2] == "controlling"))
