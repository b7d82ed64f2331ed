"""A small test internet in Linux network namespaces, for tests of NAT
traversal. Needs root, iproute2, iptables (the legacy backend, which
miniupnpd's libiptc writes to) and, for "upnp" routers, miniupnpd.

    with Internet(homes=["cone", "upnp"], public_hosts=1) as net:
        pub = net.public[0]
        srv = net.spawn(pub.ns, ["python3", "-m", "http.server", "8000"])
        net.run(net.homes[0].host.ns, ["curl", f"http://{pub.ip}:8000/"])

Layout:
- a "switch" namespace holding a bridge: the public LAN, 203.0.113.0/24 (a
  documentation range) unless a "upnp" home is asked for, see below. The
  bridge has no uplink and nothing here has a route out of these
  namespaces, so whatever range is used, no packet leaves them;
- public hosts .10, .11, ... of that LAN, each in its own namespace;
- home i (0-based): a router namespace with "wan" on the public LAN
  (.100 + i) and "lan" 192.168.(i+1).1/24, and a host namespace
  with "eth0" 192.168.(i+1).2 whose default route is the router.

Router kinds:
- "cone": MASQUERADE on wan. Linux keeps the source port when it is free and
  maps one inside endpoint to one outside port for every destination
  (endpoint-independent mapping); inbound packets pass only for connections
  the inside opened.
- "symmetric": MASQUERADE --random-fully: every new connection gets a
  random outside port, so each destination sees another port.
- "upnp": "cone" plus miniupnpd listening on lan (UPnP IGD and NAT-PMP),
  allowing port mappings for the home's private range only. miniupnpd
  refuses to map when its wan address lies in a reserved range, the
  documentation ranges included, so with a "upnp" home the public LAN is
  UPNP_PUBLIC_NET, an ordinary unicast range that is only ever used inside
  the isolated bridge. public_net= chooses another one.

Every namespace name starts with "orvnat<pid>-", so parallel runs do not
collide; namespaces of a run whose process is gone are removed when the
next Internet is set up. Teardown (also after a failure inside the with
block) stops every process started through spawn(), kills whatever else
still runs inside the namespaces and deletes them, which removes their
veth pairs too. The host's own network namespace is never changed.
"""
import ipaddress
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

PREFIX = "orvnat"
PUBLIC_NET = ipaddress.ip_network("203.0.113.0/24")
UPNP_PUBLIC_NET = ipaddress.ip_network("198.20.113.0/24")
IPTABLES = "iptables-legacy"
KINDS = ("cone", "symmetric", "upnp")


class NetnsError(Exception):
    pass


def unavailable():
    """Why this machine cannot build a test internet, or None when it can."""
    if os.geteuid() != 0:
        return "not running as root (network namespaces need root)"
    for tool in ("ip", IPTABLES):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = f"{PREFIX}{os.getpid()}-probe"
    created = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if created.returncode != 0:
        return "cannot create a network namespace: " + created.stderr.strip()
    try:
        nat = subprocess.run(["ip", "netns", "exec", probe, IPTABLES, "-t", "nat", "-L", "-n"],
                             capture_output=True, text=True)
        if nat.returncode != 0:
            return "iptables NAT is unavailable in a namespace: " + nat.stderr.strip()
    finally:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def miniupnpd_unavailable():
    if shutil.which("miniupnpd") is None:
        return "miniupnpd is not installed (Debian package miniupnpd-iptables)"
    return None


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _list_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _delete_namespace(ns):
    # Whatever still runs inside would keep the namespace alive after the
    # name is gone.
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
    for pid in pids.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def remove_stale():
    """Deletes namespaces left by runs whose process has ended."""
    pattern = re.compile(rf"^{PREFIX}(\d+)-")
    for ns in _list_namespaces():
        m = pattern.match(ns)
        if m and not _pid_alive(int(m.group(1))):
            _delete_namespace(ns)


class Node:
    """One namespace with one address that tests talk about."""

    def __init__(self, ns, ip):
        self.ns = ns
        self.ip = ip

    def __repr__(self):
        return f"Node({self.ns}, {self.ip})"


class Home:
    def __init__(self, index, kind, router, host, lan):
        self.index = index
        self.kind = kind
        self.router = router  # router.ip is the public (wan) address
        self.host = host
        self.lan = lan  # the private network, an ipaddress.IPv4Network
        self.router_lan_ip = str(lan.network_address + 1)


class Internet:
    def __init__(self, homes=(), public_hosts=1, public_net=None):
        for kind in homes:
            if kind not in KINDS:
                raise ValueError(f"unknown router kind {kind!r}")
        if len(homes) > 100 or public_hosts > 80:
            raise ValueError("too many homes or public hosts for the address plan")
        self._kinds = list(homes)
        if public_net is None:
            public_net = UPNP_PUBLIC_NET if "upnp" in homes else PUBLIC_NET
        self.public_net = ipaddress.ip_network(public_net)
        if self.public_net.prefixlen > 24:
            raise ValueError("the public LAN needs at least a /24")
        self._public_count = public_hosts
        # A per-instance counter keeps two Internets of one process apart.
        Internet._serial = getattr(Internet, "_serial", 0) + 1
        self.prefix = f"{PREFIX}{os.getpid()}-{Internet._serial}"
        self.namespaces = []
        self.processes = []
        self.public = []
        self.homes = []
        self.tmp = None
        self.switch = None

    # --- running things inside -------------------------------------------

    def run(self, ns, args, check=True, timeout=30, **kwargs):
        """Runs a command in a namespace and returns the CompletedProcess."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        result = subprocess.run(["ip", "netns", "exec", ns, *args], timeout=timeout, **kwargs)
        if check and result.returncode != 0:
            raise NetnsError(f"in {ns}: {' '.join(args)} failed ({result.returncode}): "
                             f"{(result.stderr or '').strip()}")
        return result

    def spawn(self, ns, args, **kwargs):
        """Starts a process in a namespace; teardown stops it."""
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *args], **kwargs)
        self.processes.append(proc)
        return proc

    def addresses(self, ns):
        """The IPv4 addresses of a namespace's interfaces, loopback left out."""
        out = self.run(ns, ["ip", "-4", "-o", "addr", "show"]).stdout
        found = []
        for line in out.splitlines():
            fields = line.split()
            if fields[1] != "lo":
                found.append(fields[3].split("/")[0])
        return found

    # --- building ----------------------------------------------------------

    def __enter__(self):
        reason = unavailable()
        if reason:
            raise NetnsError(reason)
        remove_stale()
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _add_ns(self, name):
        ns = f"{self.prefix}-{name}"
        subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
        self.namespaces.append(ns)
        self.run(ns, ["ip", "link", "set", "lo", "up"])
        return ns

    def _veth(self, ns_a, name_a, ns_b, name_b):
        # Both ends are created directly inside their namespaces, never in
        # the host's.
        subprocess.run(["ip", "link", "add", name_a, "netns", ns_a, "type", "veth",
                        "peer", "name", name_b, "netns", ns_b], check=True, capture_output=True)

    def _plug_into_switch(self, ns, ifname, port):
        self._veth(ns, ifname, self.switch, port)
        self.run(self.switch, ["ip", "link", "set", port, "master", "br0"])
        self.run(self.switch, ["ip", "link", "set", port, "up"])

    def _build(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix + "-")
        self.switch = self._add_ns("switch")
        self.run(self.switch, ["ip", "link", "add", "br0", "type", "bridge"])
        self.run(self.switch, ["ip", "link", "set", "br0", "up"])
        plen = self.public_net.prefixlen

        for i in range(self._public_count):
            ns = self._add_ns(f"pub{i}")
            ip = str(self.public_net.network_address + 10 + i)
            self._plug_into_switch(ns, "eth0", f"p{i}")
            self.run(ns, ["ip", "addr", "add", f"{ip}/{plen}", "dev", "eth0"])
            self.run(ns, ["ip", "link", "set", "eth0", "up"])
            self.public.append(Node(ns, ip))

        for i, kind in enumerate(self._kinds):
            self.homes.append(self._build_home(i, kind, plen))

    def _build_home(self, i, kind, plen):
        lan = ipaddress.ip_network(f"192.168.{i + 1}.0/24")
        router_lan = str(lan.network_address + 1)
        host_ip = str(lan.network_address + 2)
        wan_ip = str(self.public_net.network_address + 100 + i)
        router = self._add_ns(f"r{i}")
        host = self._add_ns(f"h{i}")

        self._plug_into_switch(router, "wan", f"r{i}")
        self.run(router, ["ip", "addr", "add", f"{wan_ip}/{plen}", "dev", "wan"])
        self.run(router, ["ip", "link", "set", "wan", "up"])
        self._veth(router, "lan", host, "eth0")
        self.run(router, ["ip", "addr", "add", f"{router_lan}/{lan.prefixlen}", "dev", "lan"])
        self.run(router, ["ip", "link", "set", "lan", "up"])
        self.run(host, ["ip", "addr", "add", f"{host_ip}/{lan.prefixlen}", "dev", "eth0"])
        self.run(host, ["ip", "link", "set", "eth0", "up"])
        self.run(host, ["ip", "route", "add", "default", "via", router_lan])
        # Per namespace: this does not change forwarding on the host.
        self.run(router, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])

        ipt = lambda *args: self.run(router, [IPTABLES, *args])
        masquerade = ["-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"]
        if kind == "symmetric":
            masquerade.append("--random-fully")
        if kind == "upnp":
            # The chains miniupnpd fills with its mappings, hooked in where
            # its own init script puts them.
            ipt("-t", "nat", "-N", "MINIUPNPD")
            ipt("-t", "nat", "-A", "PREROUTING", "-i", "wan", "-j", "MINIUPNPD")
            ipt("-t", "nat", "-N", "MINIUPNPD-POSTROUTING")
            ipt("-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MINIUPNPD-POSTROUTING")
            ipt("-t", "mangle", "-N", "MINIUPNPD")
            ipt("-t", "mangle", "-A", "PREROUTING", "-i", "wan", "-j", "MINIUPNPD")
            ipt("-t", "filter", "-N", "MINIUPNPD")
        ipt(*masquerade)
        # A home firewall: from outside only answers, plus what miniupnpd
        # opens.
        ipt("-A", "FORWARD", "-i", "wan", "-m", "conntrack", "--ctstate",
            "ESTABLISHED,RELATED", "-j", "ACCEPT")
        if kind == "upnp":
            ipt("-A", "FORWARD", "-i", "wan", "!", "-o", "wan", "-j", "MINIUPNPD")
        ipt("-A", "FORWARD", "-i", "wan", "-j", "DROP")

        home = Home(i, kind, Node(router, wan_ip), Node(host, host_ip), lan)
        if kind == "upnp":
            self._start_miniupnpd(home)
        return home

    def _start_miniupnpd(self, home):
        reason = miniupnpd_unavailable()
        if reason:
            raise NetnsError(reason)
        conf = os.path.join(self.tmp, f"miniupnpd-{home.index}.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "ext_ifname=wan",
                "listening_ip=lan",
                "port=5000",
                "enable_upnp=yes",
                "enable_natpmp=yes",
                "secure_mode=yes",
                "system_uptime=yes",
                "notify_interval=30",
                "clean_ruleset_interval=600",
                f"uuid=3f1c0d52-6a3e-4e0b-9c2d-{home.index:012d}",
                f"allow 1024-65535 {home.lan} 1024-65535",
                "deny 0-65535 0.0.0.0/0 0-65535",
                "",
            ]))
        log = open(os.path.join(self.tmp, f"miniupnpd-{home.index}.log"), "w")
        pidfile = os.path.join(self.tmp, f"miniupnpd-{home.index}.pid")
        proc = self.spawn(home.router.ns, ["miniupnpd", "-f", conf, "-P", pidfile, "-d"],
                          stdout=log, stderr=subprocess.STDOUT)
        log.close()
        home.miniupnpd = proc
        home.miniupnpd_log = os.path.join(self.tmp, f"miniupnpd-{home.index}.log")
        # Ready once it listens for SOAP requests on the lan address.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise NetnsError("miniupnpd exited: " + self.miniupnpd_log(home))
            out = self.run(home.router.ns, ["ss", "-ltnH"], check=False).stdout
            if re.search(r":5000\s", out):
                return
            time.sleep(0.1)
        raise NetnsError("miniupnpd did not start listening: " + self.miniupnpd_log(home))

    def miniupnpd_log(self, home):
        try:
            with open(home.miniupnpd_log) as f:
                return f.read()
        except (OSError, AttributeError):
            return ""

    def nat_rules(self, home):
        """The router's NAT table, for checking what miniupnpd added."""
        return self.run(home.router.ns, [IPTABLES, "-t", "nat", "-S"]).stdout

    # --- teardown ----------------------------------------------------------

    def close(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.processes:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    pipe.close()
        self.processes = []
        for ns in reversed(self.namespaces):
            _delete_namespace(ns)
        self.namespaces = []
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
