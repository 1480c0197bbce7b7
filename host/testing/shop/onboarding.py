"""The shop's onboarding interface, "/api/onboarding/", served on the shop's private
destination address only, so that a device reaches it through its bootstrap tunnel and
nowhere else. See PROTOCOL.md."""

import asyncio
import json

from https_service import Response, json_response

PATHS = ["challenge", "create", "status"]
SLOW_SECONDS = 30


class Onboarding:
    """enrollment: the remote setup's service (test_shop.Enrollment), whose account steps
    answer in place of the stub replies, or None."""

    def __init__(self, shop, site_id, enrollment=None):
        self.shop = shop
        self.site_id = site_id
        self.enrollment = enrollment
        self.accounts = enrollment and enrollment.accounts

    def install(self, service):
        service.route("GET", "/api/onboarding/health", self.health)
        for name in PATHS:
            service.route("POST", "/api/onboarding/" + name, self.account)
        service.fallback = self.unknown

    def _seen(self, request, **checked):
        self.shop.events.log("onboarding", method=request.method, path=request.path,
                             contentType=request.headers.get("content-type", ""), bodyBytes=len(request.body),
                             **checked)

    async def _reply(self, request, value):
        """The reply, or the one the "onboarding-reply" switch asks for instead."""
        wanted = self.shop.faults().get("onboarding-reply", "")
        kind, _, argument = wanted.partition(":")
        if kind == "cookie":
            return json_response(value, headers=[("Set-Cookie", "onboarding=1; Secure")])
        if kind == "html":
            return Response(200, b"<html></html>", content_type="text/html")
        if kind == "charset":
            return Response(200, json.dumps(value).encode(), content_type="application/json; charset=utf-8")
        if kind == "size":
            return Response(200, b"a" * int(argument))
        if kind == "status":
            return json_response({"error": "refused"}, int(argument))
        if kind == "empty":
            return Response(200, b"")
        if kind == "slow":
            await asyncio.sleep(SLOW_SECONDS)
        return json_response(value)

    async def health(self, request):
        self._seen(request)
        if self.accounts:
            return await self._reply(request, self.accounts.health())
        return await self._reply(request, {"version": 1, "service": "onboarding", "siteID": self.site_id})

    async def account(self, request):
        if self.accounts:
            name = request.path.rsplit("/", 1)[1]
            status, reply, problem = self.accounts.handle(name, request.body, self.enrollment.now())
            self._seen(request, status=status, problem=problem)
            return json_response(reply, status)
        self._seen(request)
        # The account steps and their signed envelopes are the remote setup's concern;
        # this shop reports an account that waits to be set up.
        return await self._reply(request, {"phase": "account-setup"})

    async def unknown(self, request):
        self._seen(request)
        return json_response({"error": "not found"}, 404)
