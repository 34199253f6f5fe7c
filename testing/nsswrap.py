"""Fake users, groups, hosts and host name through nss_wrapper.

    env = nss_env(tmpdir, passwd=["alice:x:1000:1000:& Example,Room 4:/home/a:/bin/sh"],
                  hosts=["198.18.0.2 news.test news"], hostname="client.test")
    subprocess.run([...], env=env)

No name lookup made under this environment leaves the machine: the hosts
file is the only source nss_wrapper consults for hosts.
"""
import glob
import os


def library():
    found = glob.glob("/usr/lib/*/libnss_wrapper.so") + glob.glob("/usr/lib/libnss_wrapper.so")
    if not found:
        raise RuntimeError("libnss_wrapper.so not found (package libnss-wrapper)")
    return found[0]


def nss_env(tmpdir, passwd=(), group=(), hosts=(), hostname=None, base=None):
    env = dict(os.environ if base is None else base)
    files = {"passwd": passwd, "group": group or ["root:x:0:", "users:x:100:"], "hosts": hosts}
    for name, lines in files.items():
        path = os.path.join(tmpdir, f"nss_{name}")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        env[f"NSS_WRAPPER_{name.upper()}"] = path
    if hostname:
        env["NSS_WRAPPER_HOSTNAME"] = hostname
    preload = library()
    env["LD_PRELOAD"] = preload + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    return env
