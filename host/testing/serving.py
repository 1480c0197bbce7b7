"""What the Python test servers share: listening on an address of either family, TLS
done per connection, and the ready file that tells the test the port once the server
listens."""
import os
import socket
import ssl


def listen(server_class, handler, address, port):
    server_class.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    return server_class((address, port), handler)


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


class PerConnectionTls:
    """A mixin for socketserver servers: each accepted connection does its handshake on
    its own thread, with the context that tls_for() picks for it at that moment, so a
    client that refuses the certificate or goes away mid-handshake holds up no other.
    handshake_done(name, error) hears of every handshake (error None when it passed)."""

    handshake_timeout = 30

    def tls_for(self):
        raise NotImplementedError

    def handshake_done(self, name, error):
        pass

    def finish_request(self, request, client_address):
        name, context = self.tls_for()
        request.settimeout(self.handshake_timeout)
        try:
            connection = context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as error:
            self.handshake_done(name, error)
            return
        self.handshake_done(name, None)
        connection.settimeout(None)
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            self.shutdown_request(connection)


def announce(server, ready):
    """Writes the port to the ready file, by rename so that it is never seen half-written."""
    with open(ready + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(ready + ".tmp", ready)
