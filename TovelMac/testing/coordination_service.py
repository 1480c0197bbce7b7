"""The shop's coordination service for remote setups: /v3/enrollment/start, poll and close.

A claim signed with the invitation's capability key gets a ticket (request identifier,
43-character token, the claim's expiry); polling with the ticket answers a phase and,
when the behaviour asks for one, a signed offer for the ticket's claim; closing ends
the ticket.
"""
import base64
import os
import uuid

import shop_documents

PATHS = ("/v3/enrollment/start", "/v3/enrollment/poll", "/v3/enrollment/close")


class CoordinationService:
    def __init__(self, site, signer):
        self.site = site
        self.signer = signer
        self.tickets = {}

    def handle(self, path, request, behaviour, now):
        """Returns (status, reply object). behaviour: this endpoint's knobs."""
        if path == "/v3/enrollment/start":
            return self.start(request, behaviour, now)
        ticket = self.ticket_of(request)
        if ticket is None:
            return 404, {"error": "unknown ticket"}
        if path == "/v3/enrollment/poll":
            return self.poll(ticket, behaviour, now)
        self.tickets.pop(ticket["requestID"], None)
        return 200, {"ok": True}

    def start(self, claim, behaviour, now):
        try:
            digest = shop_documents.verify_claim(claim, self.site, now)
        except (shop_documents.ClaimError, KeyError, TypeError, ValueError) as error:
            return 403, {"error": "claim refused: %s" % error}
        request_id = str(uuid.uuid4())
        token = base64.urlsafe_b64encode(os.urandom(32)).decode("ascii").rstrip("=")
        self.tickets[request_id] = {"requestID": request_id, "token": token, "claim": claim, "digest": digest}
        length = behaviour.get("tokenLength", 43)
        shown = (token * 2)[:length]
        expires = claim["expiresAt"] + behaviour.get("expiresAtOffset", 0)
        return 200, {"requestID": request_id.upper(), "token": shown, "expiresAt": expires}

    def ticket_of(self, request):
        if not isinstance(request, dict) or not isinstance(request.get("requestID"), str):
            return None
        ticket = self.tickets.get(request["requestID"])
        if ticket is None or request.get("token") != ticket["token"]:
            return None
        return ticket

    def poll(self, ticket, behaviour, now):
        reply = {"phase": behaviour.get("phase", "waiting")}
        kind = behaviour.get("offer", "setup")
        if kind == "null":
            reply["offer"] = None
        elif kind in ("setup", "approval"):
            reply["offer"] = shop_documents.offer(self.signer, self.site, ticket, ticket["digest"], kind, now)
        return 200, reply
