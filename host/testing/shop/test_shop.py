"""The test shop: an independent second implementation of the shop's side of the engine's
protocols, for the engine's network tests. See PROTOCOL.md.

usage: test_shop.py CONFIG

CONFIG is a JSON file:
  {"workdir": DIR, "listen": [ADDRESS, PORT], "certificate": PEM, "key": PEM,
   "rootSeed": HEX (32 bytes), "hostPrivateKey": BASE64 (the WireGuard host's 32 bytes),
   "wireguard": [ADDRESS, PORT] (wireguard-go's UDP port), "identities": [IDENTITY, ...],
   "relayOrigin": ORIGIN (as the device names the service; its own address by default),
   "onboarding": {"listen": [ADDRESS, PORT], "certificate": PEM, "key": PEM, "siteID": ID}
   (optional: the onboarding interface, on the shop's destination address)}

It writes DIR/ready (the port) once it listens, appends one JSON line per event to
DIR/events.jsonl, and reads DIR/faults.json (an object of fault switches) afresh for
every request.
"""

import asyncio
import json
import os
import sys

import signing
from device_introduction import DeviceIntroductions
from https_service import HttpsService
from onboarding import Onboarding
from relay import Relay


class Events:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def log(self, event, **fields):
        self.file.write(json.dumps(dict(event=event, **fields)) + "\n")


class Shop:
    def __init__(self, config):
        self.workdir = config["workdir"]
        self.root = signing.RootKey(bytes.fromhex(config["rootSeed"]))
        self.host_private = signing.unb64(config["hostPrivateKey"])
        self.wireguard = tuple(config["wireguard"])
        self.identities = config["identities"]
        # The origin the device names the service by, which relay documents carry.
        self.relay_origin = config.get("relayOrigin", "")
        self.events = Events(os.path.join(self.workdir, "events.jsonl"))

    def identity(self, site_id, device_id, public_key):
        for identity in self.identities:
            if (identity["siteID"], identity["deviceID"], identity["publicKey"]) == (site_id, device_id, public_key):
                return identity
        return None

    def faults(self):
        try:
            with open(os.path.join(self.workdir, "faults.json")) as source:
                return json.load(source)
        except FileNotFoundError:
            return {}


async def main(config_path):
    with open(config_path) as source:
        config = json.load(source)
    shop = Shop(config)
    service = HttpsService(config["certificate"], config["key"])
    DeviceIntroductions(shop).install(service)
    Relay(shop).install(service)
    address, port = config["listen"]
    server = await service.serve(address, port)
    servers = [server]
    if "onboarding" in config:
        settings = config["onboarding"]
        onboarding = HttpsService(settings["certificate"], settings["key"])
        Onboarding(shop, settings["siteID"]).install(onboarding)
        servers.append(await onboarding.serve(*settings["listen"]))
    if not shop.relay_origin:
        shop.relay_origin = "https://%s:%d" % (address, server.sockets[0].getsockname()[1])
    ready = os.path.join(shop.workdir, "ready")
    with open(ready + ".tmp", "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    os.rename(ready + ".tmp", ready)
    await asyncio.gather(*(each.serve_forever() for each in servers))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
