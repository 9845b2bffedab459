#!/usr/bin/python3
"""Signs S3 GET requests with botocore's S3SigV4Auth, the peer our signer is checked against.

Reads {"cases": [case, ...]} on standard input and prints {"results": [...]}, one per case:

  {"endpoint": "http://host:9000", "bucket": s, "key": s or null, "query": {name: value},
   "access_key": s, "secret_key": s, "region": s, "time": "YYYYMMDDTHHMMSSZ"}
      -> {"canonical_request": s, "string_to_sign": s, "signature": s, "authorization": s}

The path is encoded as botocore's S3 serializer encodes keys (slashes and "~" kept), the query
given as parameters so botocore encodes it itself; the body is empty and payload signing on.
"""

import datetime
import json
import sys
from urllib.parse import quote

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    fixed = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")

    class FixedTime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    botocore.auth.datetime.datetime = FixedTime
    path = "/" + quote(case["bucket"], safe="/~")
    if case.get("key") is not None:
        path += "/" + quote(case["key"], safe="/~")
    request = AWSRequest(method="GET", url=case["endpoint"] + path, data=b"",
                         params=case.get("query") or {})
    auth = botocore.auth.S3SigV4Auth(
        Credentials(case["access_key"], case["secret_key"]), "s3", case["region"])
    auth.add_auth(request)
    authorization = request.headers["Authorization"]
    del request.headers["Authorization"]  # what add_auth signed, worked out again
    canonical = auth.canonical_request(request)
    to_sign = auth.string_to_sign(request, canonical)
    return {
        "canonical_request": canonical,
        "string_to_sign": to_sign,
        "signature": auth.signature(to_sign, request),
        "authorization": authorization,
    }


def main():
    cases = json.load(sys.stdin)["cases"]
    json.dump({"results": [sign(c) for c in cases]}, sys.stdout)


if __name__ == "__main__":
    main()
