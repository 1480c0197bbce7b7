"""The shop host's side of a direct path: an aioice agent (controlled) that answers the
device's checks, and a bridge that carries the frames it receives to wireguard-go as bare
WireGuard datagrams, and wireguard-go's datagrams back as frames."""

import asyncio
import ipaddress
import socket

import aioice

MAGIC = b"ZQW\x01"
LENGTHS = {1: (148, 148), 2: (92, 92), 3: (64, 64), 4: (32, 2048)}


def unframe(data):
    """The WireGuard message of a frame, or None."""
    if len(data) < 8 or len(data) > 2052 or not data.startswith(MAGIC):
        return None
    message = data[4:]
    bounds = LENGTHS.get(int.from_bytes(message[:4], "little"))
    if bounds is None or not bounds[0] <= len(message) <= bounds[1]:
        return None
    return message


class HostAgent:
    """One host-side ICE session for one introduction."""

    def __init__(self, events):
        self.events = events
        self.connection = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False)
        self.bridge = None
        self.closed = False
        self.task = None  # accept(), once running

    async def gather(self):
        await self.connection.gather_candidates()

    def credentials(self):
        return self.connection.local_username, self.connection.local_password

    def candidates(self):
        """The public ones only: a device takes no other (the tunnel's own address, here
        10.66.0.1, is among those gathered)."""
        public = [c.to_sdp() for c in self.connection.local_candidates if ipaddress.ip_address(c.host).is_global]
        return sorted(set(public))[:8]

    async def accept(self, client_signal, wireguard, limit):
        """Waits for the device's checks, then bridges until closed."""
        self.connection.remote_username = client_signal["username"]
        self.connection.remote_password = client_signal["password"]
        for text in client_signal["candidates"]:
            await self.connection.add_remote_candidate(aioice.Candidate.from_sdp(text))
        await self.connection.add_remote_candidate(None)
        try:
            await asyncio.wait_for(self.connection.connect(), limit)
        except (asyncio.TimeoutError, ConnectionError) as error:
            self.events.log("ice-failed", reason=type(error).__name__)
            return
        self.events.log("ice-connected")
        await self._bridge(wireguard)

    async def _bridge(self, wireguard):
        loop = asyncio.get_running_loop()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setblocking(False)
        udp.connect(wireguard)
        self.bridge = udp

        async def to_wireguard():
            while not self.closed:
                data = await self.connection.recv()
                message = unframe(data)
                if message is None:
                    self.events.log("frame-dropped", size=len(data))
                    continue
                await loop.sock_sendall(udp, message)

        async def from_wireguard():
            while not self.closed:
                message = await loop.sock_recv(udp, 4096)
                await self.connection.send(MAGIC + message)

        # Both loops end together, and before the socket closes: a reader left behind on a
        # closed descriptor would take the datagrams of the next socket that gets its number.
        loops = [asyncio.ensure_future(to_wireguard()), asyncio.ensure_future(from_wireguard())]
        try:
            await asyncio.wait(loops, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for loop_task in loops:
                loop_task.cancel()
            await asyncio.gather(*loops, return_exceptions=True)
            udp.close()

    async def close(self):
        self.closed = True
        await self.connection.close()
        if self.task is not None:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)
