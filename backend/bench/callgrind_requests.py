"""N keep-alive GETs of one path over four connections in turn, each answered 200.

Usage: callgrind_requests.py PORT TOKEN PATH N
"""
import http.client
import sys


def main():
    port, token, path, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=120) for _ in range(4)]
    headers = {"Authorization": "Bearer " + token}
    for i in range(n):
        c = conns[i % 4]
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit("%s answered %d: %r" % (path, r.status, body[:200]))


if __name__ == "__main__":
    main()
