#!/usr/bin/python3
"""The scanner people write in Python, of the same design as orvenna-discover: one asyncio task
per address, a semaphore of 500 probe slots, one aiohttp session per probe, certificate checks
off and a 5 s limit on the whole exchange. Prints one JSON line per device found.

    aiohttp_scan.py --port PORT [--slots 500] [--timeout 5] ADDRESS_FILE
"""
import argparse
import asyncio
import json
import resource
import sys

import aiohttp


async def probe(address, port, slots, timeout, out):
    async with slots:
        try:
            async with aiohttp.ClientSession(
                timeout=aiohttp.ClientTimeout(total=timeout),
                connector=aiohttp.TCPConnector(ssl=False),
            ) as session:
                async with session.get(f"https://{address}:{port}/api/common/info") as reply:
                    body = await reply.text()
            record = json.loads(body)["error"]
            name = record["phoneName"]
            if not name.startswith("W"):
                return
            if record["StationMode"] in ("0", "2"):
                name = name.replace("B", "DM")
            out.append({"ip": address, "product": name, "version": record["firmware"],
                        "mac": record.get("mac", "None")})
        except Exception:
            pass


async def scan(addresses, port, slots, timeout):
    semaphore = asyncio.Semaphore(slots)
    found = []
    await asyncio.gather(*(probe(a, port, semaphore, timeout, found) for a in addresses))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--slots", type=int, default=500)
    parser.add_argument("--timeout", type=float, default=5)
    parser.add_argument("addresses")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open(args.addresses) as f:
        addresses = [line.strip() for line in f if line.strip()]
    for row in asyncio.run(scan(addresses, args.port, args.slots, args.timeout)):
        sys.stdout.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
