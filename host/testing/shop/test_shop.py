"""The test shop: an independent second implementation of the shop's side of the engine's
protocols, for the engine's network tests. See PROTOCOL.md.

usage: test_shop.py CONFIG

CONFIG is a JSON file:
  {"workdir": DIR, "listen": [ADDRESS, PORT], "certificate": PEM, "key": PEM,
   "rootSeed": HEX (32 bytes), "hostPrivateKey": BASE64 (the WireGuard host's 32 bytes),
   "wireguard": [ADDRESS, PORT] (wireguard-go's UDP port), "identities": [IDENTITY, ...],
   "relayOrigin": ORIGIN (as the device names the service; its own address by default),
   "onboarding": {"listen": [ADDRESS, PORT], "certificate": PEM, "key": PEM, "siteID": ID}
   (optional: the onboarding interface, on the shop's destination address),
   "enrollment": SITE (optional: the application's coordination service of remote setups,
   "/v3/enrollment/", on the same origin, and the full account steps on the onboarding
   interface; SITE as the application's test shop describes it, with an "onboarding"
   member, see onboarding_accounts.py)}

It writes DIR/ready (the port) once it listens, appends one JSON line per event to
DIR/events.jsonl, and reads DIR/faults.json (an object of fault switches) afresh for
every request.
"""

import asyncio
import json
import os
import sys
import time

import signing
from device_introduction import DeviceIntroductions
from https_service import HttpsService, json_response
from onboarding import Onboarding
from relay import Relay

# The remote setup's coordination service and account steps are the application's own
# test shop's, shared rather than written twice.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "TovelMac", "testing"))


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


class Enrollment:
    """The coordination service of remote setups. Its knobs are the fault switch
    "enrollment": {"start"|"poll"|"close": KNOBS (see coordination_service.py), "now":
    the Unix time it and the account steps sign and check at (the clock by default)};
    each call is recorded as `enrollment` (`path`, `status`)."""

    def __init__(self, shop, site):
        import coordination_service
        import onboarding_accounts
        import shop_documents
        self.shop = shop
        self.signer = shop_documents.ShopSigner(signing.unb64(site["signingSeed"]))
        self.service = coordination_service.CoordinationService(site, self.signer)
        self.accounts = onboarding_accounts.OnboardingAccounts(site, self.signer)
        self.paths = coordination_service.PATHS

    def install(self, service):
        for path in self.paths:
            service.route("POST", path, self.call)

    def now(self):
        return self.shop.faults().get("enrollment", {}).get("now", int(time.time()))

    async def call(self, request):
        knobs = self.shop.faults().get("enrollment", {}).get(request.path.rsplit("/", 1)[1], {})
        try:
            asked = json.loads(request.body)
        except ValueError:
            asked = None
        status, reply = self.service.handle(request.path, asked, knobs, self.now())
        self.shop.events.log("enrollment", path=request.path, status=status)
        return json_response(reply, status)


async def main(config_path):
    with open(config_path) as source:
        config = json.load(source)
    shop = Shop(config)
    service = HttpsService(config["certificate"], config["key"])
    DeviceIntroductions(shop).install(service)
    Relay(shop).install(service)
    enrollment = Enrollment(shop, config["enrollment"]) if "enrollment" in config else None
    if enrollment:
        enrollment.install(service)
    address, port = config["listen"]
    server = await service.serve(address, port)
    servers = [server]
    if "onboarding" in config:
        settings = config["onboarding"]
        onboarding = HttpsService(settings["certificate"], settings["key"])
        Onboarding(shop, settings["siteID"], enrollment).install(onboarding)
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
