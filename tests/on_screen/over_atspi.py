#!/usr/bin/python3
"""The real uploader on a screen of its own, read and driven over AT-SPI as Orca and a user would.

Starts, on the D-Bus session it runs in (tests/keyring/in_fresh_session.sh gives it one of its
own): an X server of its own (Xvfb), the accessibility bus (at-spi-bus-launcher, which starts the
registry), and the real uploader. Then one case:

  list          with a real vod-service that takes request bodies slowly and a job list holding
                a finished, a failed and a waiting job, uploading one more file: the list's table
                has exactly the four shown columns with their names and exactly one row a job
                (the empty stripes below the jobs are painted, not rows), and on every job's row
                a name on every cell, the progress cell the state or percentage and the speed
                cell the live speed while the file uploads.
  file-chooser  with a stand-in of the XDG desktop portal's FileChooser on the session bus:
                pressing 添加文件 asks the portal (not Qt's own dialog), and the file it answers
                with joins the list.

Usage: over_atspi.py CASE UPLOADER VOD_SERVICE. Exits 77 (skipped) when Xvfb, the bus launcher or
pyatspi is missing.
"""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

SKIP = 77
ACCESS_KEY = "atspi-access-key"
SECRET_KEY = "atspi-secret-key"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def wait_for(what, check, seconds):
    """Calls check until it returns something true, at most `seconds`; fails the test after."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except Exception as error:  # the tree changes under the reader while the window fills
            last = error
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.2)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def start_xvfb(processes):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes.append(xvfb)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        number = answer.readline().strip()
    if not number:
        raise AssertionError("Xvfb gave no display number")
    return ":" + number


def start_service(root, binary, processes):
    accounts = os.path.join(root, "accounts")
    with open(accounts, "w") as file:
        file.write("%s %s\n" % (ACCESS_KEY, SECRET_KEY))
    # 32 KiB a second keeps a 4 MiB file uploading for as long as the test reads.
    service = subprocess.Popen(
        [binary, "--listen", "127.0.0.1:0", "--data", os.path.join(root, "service"),
         "--accounts", accounts, "--rate-limit", "32768"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    processes.append(service)
    url = service.stdout.readline().strip()
    if not url.startswith("http://127.0.0.1:"):
        raise AssertionError("vod-service did not say where it listens: %r" % url)
    return url


def prepare_jobs(root):
    """data.db as an earlier version left it (the uploader adds its newer columns), and files."""
    media = os.path.join(root, "media")
    os.mkdir(media)
    paths = {}
    for name, size in (("done.mp4", 1000), ("refused.mp4", 2000), ("later.mp4", 3000),
                       ("big.mp4", 4 << 20)):
        paths[name] = os.path.join(media, name)
        with open(paths[name], "wb") as file:
            file.write(os.urandom(size))
    data = os.path.join(root, "data")
    os.mkdir(data)
    with sqlite3.connect(os.path.join(data, "data.db")) as db:
        db.execute("CREATE TABLE upload_file(file VARCHAR(1024) PRIMARY KEY NOT NULL,"
                   " url VARCHAR(1024) NOT NULL DEFAULT '', state INT NOT NULL,"
                   " error INT NOT NULL)")
        db.execute("INSERT INTO upload_file VALUES(?, 'http://127.0.0.1/done.mp4', 3, 0)",
                   (paths["done.mp4"],))
        db.execute("INSERT INTO upload_file VALUES(?, '', 4, 132)", (paths["refused.mp4"],))
    db.close()
    return data, paths


def find_list(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != "uploader":
            continue
        found = pyatspi.findDescendant(
            app, lambda node: node.getRoleName() == "table" and node.name == "上传任务列表")
        if found is not None:
            return found
    return None


def read_table(table):
    """The column names and, for every row the table has, its cells' names."""
    cells = table.queryTable()
    headers = []
    for column in range(cells.nColumns):
        header = cells.getColumnHeader(column)
        headers.append(header.name if header is not None else None)
    rows = []
    for row in range(cells.nRows):
        rows.append([cells.getAccessibleAt(row, column).name.strip()
                     for column in range(cells.nColumns)])
    return headers, rows


def check_list(pyatspi, uploader):
    """Reads the list while big.mp4 uploads; 0 when it says all it should, else 1."""
    table = wait_for("the job list on the registry", lambda: find_list(pyatspi), 30)

    def uploading():
        headers, rows = read_table(table)
        # Keyed by the file's name wherever it stands, so that a column too many is told, and
        # an empty row (the stripes the list paints below its jobs) is a row under None.
        by_name = {next((name for name in names if name.endswith(".mp4")), None): names
                   for names in rows}
        big = by_name.get("big.mp4", [])
        if (any(re.fullmatch(r"\d+%", name) for name in big) and
                any(re.fullmatch(r"[\d.]+ [KMG]?B", name) for name in big)):
            return headers, by_name, len(rows)
        raise ValueError(by_name)

    headers, by_name, row_count = wait_for("big.mp4 uploading with a speed", uploading, 60)
    assert uploader.poll() is None, "the uploader ended before it was read"

    problems = []
    expected_headers = ["文件名", "大小", "进度", "速度(KB/S)"]
    if headers != expected_headers:
        problems.append("columns: %r" % headers)
    expected = {
        "done.mp4": (None, "上传完成"),
        "refused.mp4": (None, "上传失败: 132"),
        "later.mp4": (None, "等待上传"),
        "big.mp4": ("4.0 MB", None),
    }
    if row_count != len(expected):
        # The empty stripes below the jobs read as rows of nothing.
        problems.append("%d rows for %d jobs" % (row_count, len(expected)))
    by_name.pop(None, None)
    if sorted(by_name) != sorted(expected):
        problems.append("rows: %r" % sorted(by_name))
    for name, names in by_name.items():
        if len(names) != len(expected_headers) or not all(names):
            problems.append("a cell without a name on %s: %r" % (name, names))
            continue
        size, progress = expected.get(name, (None, None))
        if size is not None and names[1] != size:
            problems.append("size of %s: %r" % (name, names[1]))
        if progress is not None and names[2] != progress:
            problems.append("progress of %s: %r" % (name, names[2]))
    for problem in problems:
        print("FAIL: " + problem)
    print("read: %r" % by_name)
    return 1 if problems else 0


PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def portal_stand_in(log_path, picked):
    """The portal's FileChooser: notes each OpenFile in log_path and answers with `picked`."""
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
    log = open(log_path, "a", buffering=1)
    made = [0]

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        parent, title, options = parameters.unpack()
        made[0] += 1
        token = options.get("handle_token", "t%d" % made[0])
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender[1:].replace(".", "_"), token)
        log.write("%s parent=%s multiple=%s directory=%s\n" % (
            method, parent.split(":")[0], options.get("multiple"), options.get("directory")))
        invocation.return_value(GLib.Variant("(o)", (handle,)))

        def respond():
            connection.emit_signal(None, handle, "org.freedesktop.portal.Request", "Response",
                                   GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant(
                                       "as", [Gio.File.new_for_path(picked).get_uri()])})))
            return False
        # Once the caller has had the handle and listens on it.
        GLib.timeout_add(300, respond)

    def on_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 3)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/portal/desktop", node.interfaces[0],
                                   on_call, on_property, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                     Gio.BusNameOwnerFlags.NONE, on_bus, lambda *a: log.write("named\n"),
                     lambda *a: log.write("name lost\n"))
    GLib.MainLoop().run()


def check_file_chooser(pyatspi, uploader, portal_log, picked):
    """Presses 添加文件; 0 when the portal was asked and its file joined the list, else 1."""
    table = wait_for("the job list on the registry", lambda: find_list(pyatspi), 30)
    app = table
    while app.getRoleName() != "application":
        app = app.parent
    button = pyatspi.findDescendant(
        app, lambda node: node.getRoleName() == "push button" and node.name == "添加文件")
    assert button is not None, "no 添加文件 button"
    action = button.queryAction()
    action.doAction(next(i for i in range(action.nActions) if action.getName(i) == "Press"))

    def listed():
        _, rows = read_table(table)
        names = [name for row in rows for name in row]
        return os.path.basename(picked) in names or None

    problems = []
    try:
        wait_for("the picked file in the list", listed, 20)
    except AssertionError as error:
        problems.append(str(error))
    with open(portal_log) as said:
        asked = said.read()
    print("the portal was asked:\n" + asked)
    if "OpenFile parent=x11 multiple=True" not in asked:
        problems.append("the portal's OpenFile was not asked for several files of the window")
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "portal-stand-in":
        portal_stand_in(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) != 4 or sys.argv[1] not in ("list", "file-chooser"):
        print(__doc__)
        return 2
    case, uploader_binary, service_binary = sys.argv[1:]
    for program in ("Xvfb", BUS_LAUNCHER):
        if subprocess.run(["sh", "-c", "command -v " + program], stdout=subprocess.DEVNULL).returncode:
            skip(program + " is missing (scripts/install-deps.sh installs it)")
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        skip("no D-Bus session (run through tests/keyring/in_fresh_session.sh)")

    processes = []
    with tempfile.TemporaryDirectory(prefix="on-screen-") as root:
        try:
            display = start_xvfb(processes)
            # Its own bus for accessibility, announced on the session bus as org.a11y.Bus.
            processes.append(subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"],
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            wait_for("the accessibility bus", lambda: subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                 "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 10)
            try:
                import pyatspi
            except ImportError:
                skip("pyatspi is missing (scripts/install-deps.sh installs python3-pyatspi)")

            environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LANGUAGE="zh_CN",
                               LANG="zh_CN.UTF-8", UPLOADER_ACCESS_KEY=ACCESS_KEY,
                               UPLOADER_SECRET_KEY=SECRET_KEY)
            for name in ("LC_ALL", "LC_MESSAGES", "QT_QPA_PLATFORMTHEME"):
                environment.pop(name, None)
            if case == "list":
                url = start_service(root, service_binary, processes)
                settings = os.path.join(root, "setting.ini")
                with open(settings, "w") as file:
                    file.write("upload_request_url = %s/upload\nupload_block_size = 65536\n"
                               "connections_per_task = 1\n" % url)
                data, paths = prepare_jobs(root)
                arguments = ["--data-dir", data, "--settings", settings, "--quit-after-run",
                             paths["big.mp4"], paths["later.mp4"]]
            else:
                portal_log = os.path.join(root, "portal.log")
                picked = os.path.join(root, "picked clip.mp4")
                with open(picked, "wb") as file:
                    file.write(os.urandom(1000))
                processes.append(subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), "portal-stand-in", portal_log,
                     picked]))
                wait_for("the portal stand-in", lambda: os.path.exists(portal_log) and
                         "named" in open(portal_log).read(), 10)
                data = os.path.join(root, "data")
                os.mkdir(data)
                arguments = ["--data-dir", data]
            log = open(os.path.join(root, "uploader.log"), "w")
            uploader = subprocess.Popen([uploader_binary] + arguments, env=environment,
                                        stdout=log, stderr=subprocess.STDOUT)
            processes.append(uploader)
            try:
                if case == "list":
                    return check_list(pyatspi, uploader)
                return check_file_chooser(pyatspi, uploader, portal_log, picked)
            finally:
                log.close()
                with open(log.name) as said:
                    print("the uploader said:\n" + said.read())
        finally:
            for process in reversed(processes):
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                    try:
                        process.wait(10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()


if __name__ == "__main__":
    sys.exit(main())
