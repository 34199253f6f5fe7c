"""The postwire demo: one article to a real news server and back."""
import os
import subprocess
import sys
import tempfile

from cyrus_server import TIMEOUT, CyrusNews
from hosts import Lab, build_path
from nsswrap import nss_env

ARTICLE = b"""Newsgroups: local.demo
Subject: Hello from postwire

This article was posted by postwire over NNTP.
.A line that begins with a period survives the trip.
"""


def main():
    postwire = os.path.abspath(build_path("postwire", "postwire"))
    with tempfile.TemporaryDirectory(prefix="postwire-demo-") as tmp, Lab() as lab:
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".signature"), "w") as f:
            f.write("Pat Example, room 4\n")
        news = CyrusNews(lab.host("news"), os.path.join(tmp, "server"), servername="news.example")
        news.start()
        news.create_group("local.demo")
        env = nss_env(tmp, passwd=[f"pat:x:0:0:& Example,Room 4:{home}:/bin/sh"],
                      hosts=["127.0.0.1 news.example news", "198.18.5.5 desk.example desk"],
                      hostname="desk",
                      base={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NNTPSERVER": "news.example"})
        print("$ NNTPSERVER=news.example postwire < article   (as user pat on host desk)")
        sys.stdout.write(ARTICLE.decode())
        p = subprocess.run(news.host.cmd([postwire]), input=ARTICLE, env=env, capture_output=True,
                           timeout=TIMEOUT)
        sys.stdout.write(p.stdout.decode() + p.stderr.decode())
        print(f"exit status {p.returncode}")
        print()
        print("The article as the server stores it (ARTICLE 1 in local.demo):")
        for line in news.article("local.demo", 1):
            print("  " + line.decode(errors="replace"))
        return 0 if p.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
