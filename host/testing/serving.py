"""What the Python test servers share: listening on an address of either family, TLS,
and the ready file that tells the test the port once the server listens."""
import os
import socket
import ssl


def listen(server_class, handler, address, port):
    server_class.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    return server_class((address, port), handler)


def wrap_tls(server, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)


def announce(server, ready):
    """Writes the port to the ready file, by rename so that it is never seen half-written."""
    with open(ready + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(ready + ".tmp", ready)
