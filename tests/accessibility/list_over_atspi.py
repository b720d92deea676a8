#!/usr/bin/python3
"""What a screen reader hears of the job list, asked over AT-SPI as Orca asks it.

Starts, on the D-Bus session it runs in (tests/keyring/in_fresh_session.sh gives it one of its
own): an X server of its own (Xvfb), the accessibility bus (at-spi-bus-launcher, which starts the
registry), a real vod-service that takes request bodies slowly, and the real uploader on a job
list holding a finished, a failed and a waiting job, uploading one more file. Then it reads the
list's table from the registry: exactly the four shown columns with their names, and on every
job's row a name on every cell, the progress cell the state or percentage and the speed cell the
live speed while the file uploads.

Usage: list_over_atspi.py UPLOADER VOD_SERVICE. Exits 77 (skipped) when Xvfb, the bus launcher or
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


def start_service(root, processes):
    accounts = os.path.join(root, "accounts")
    with open(accounts, "w") as file:
        file.write("%s %s\n" % (ACCESS_KEY, SECRET_KEY))
    # 32 KiB a second keeps a 4 MiB file uploading for as long as the test reads.
    service = subprocess.Popen(
        [sys.argv[2], "--listen", "127.0.0.1:0", "--data", os.path.join(root, "service"),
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
    """The column names and, for each row with a job, its cells' names."""
    cells = table.queryTable()
    headers = []
    for column in range(cells.nColumns):
        header = cells.getColumnHeader(column)
        headers.append(header.name if header is not None else None)
    rows = []
    for row in range(cells.nRows):
        names = [cells.getAccessibleAt(row, column).name.strip()
                 for column in range(cells.nColumns)]
        if any(names):  # rows past the jobs are the list's empty stripes
            rows.append(names)
    return headers, rows


def check_list(pyatspi, uploader):
    """Reads the list while big.mp4 uploads; 0 when it says all it should, else 1."""
    table = wait_for("the job list on the registry", lambda: find_list(pyatspi), 30)

    def uploading():
        headers, rows = read_table(table)
        # Keyed by the file's name wherever it stands, so that a column too many is told.
        by_name = {next((name for name in names if name.endswith(".mp4")), None): names
                   for names in rows}
        big = by_name.get("big.mp4", [])
        if (any(re.fullmatch(r"\d+%", name) for name in big) and
                any(re.fullmatch(r"[\d.]+ [KMG]?B", name) for name in big)):
            return headers, by_name
        raise ValueError(by_name)

    headers, by_name = wait_for("big.mp4 uploading with a speed", uploading, 60)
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


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    for program in ("Xvfb", BUS_LAUNCHER):
        if subprocess.run(["sh", "-c", "command -v " + program], stdout=subprocess.DEVNULL).returncode:
            skip(program + " is missing (scripts/install-deps.sh installs it)")
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        skip("no D-Bus session (run through tests/keyring/in_fresh_session.sh)")

    processes = []
    with tempfile.TemporaryDirectory(prefix="atspi-list-") as root:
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

            url = start_service(root, processes)
            settings = os.path.join(root, "setting.ini")
            with open(settings, "w") as file:
                file.write("upload_request_url = %s/upload\nupload_block_size = 65536\n"
                           "connections_per_task = 1\n" % url)
            data, paths = prepare_jobs(root)
            environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LANGUAGE="zh_CN",
                               LANG="zh_CN.UTF-8", UPLOADER_ACCESS_KEY=ACCESS_KEY,
                               UPLOADER_SECRET_KEY=SECRET_KEY)
            environment.pop("LC_ALL", None)
            environment.pop("LC_MESSAGES", None)
            log = open(os.path.join(root, "uploader.log"), "w")
            uploader = subprocess.Popen(
                [sys.argv[1], "--data-dir", data, "--settings", settings, "--quit-after-run",
                 paths["big.mp4"], paths["later.mp4"]],
                env=environment, stdout=log, stderr=subprocess.STDOUT)
            processes.append(uploader)

            try:
                return check_list(pyatspi, uploader)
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
