"""A screen reader's view of the window: a pyatspi client with the client cache on
(it runs inside pyatspi.Registry.start()), so a missed event shows as a stale value.

Run with Debian's /usr/bin/python3 inside the test's D-Bus session:
    a11y_client.py session SETTINGS_JSON WWW_DIR   the tree, focus, actions, two runs
    a11y_client.py hostile PROBE_FILE              bad paths, bad indices, a flood

Prints one "ok: ..." line per check and exits 0, or prints "FAIL: ..." and exits 1.
Every step has its own time limit and the whole script one more, since an exception
inside a GLib callback would otherwise hang pyatspi.
"""
import json
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import Gio, GLib

APP = "Tarnwhistle"
TITLE = "Velmoran Tarnwhistle"
OVERALL_LIMIT_S = 150

events = []  # (type, role, name, detail1, any_data) of our app's events, in arrival order
failure = []


def log(msg):
    print(msg, flush=True)


def fail(msg):
    failure.append(msg)
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)
    log("ok: " + msg)


def set_status(prop, value):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", prop, GLib.Variant("b", value))),
                  None, Gio.DBusCallFlags.NONE, 5000, None)


def find_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == APP:
                return app
        except Exception:
            pass
    return None


def on_event(event):
    try:
        src = event.source
        app = src.getApplication() if src is not None else None
        if app is None or app.name != APP:
            return
        data = event.any_data
        if not isinstance(data, (str, int, float)):
            data = None
        events.append((str(event.type), src.getRole(), src.name, event.detail1, data))
    except Exception as e:  # never let an exception out of a GLib callback
        events.append(("error", None, str(e), 0, None))


def states(acc):
    return acc.getState()


def events_of(prefix, since=0):
    return [e for e in events[since:] if e[0].startswith(prefix)]


def spoken(since=0):
    """Statuses shown through the notification, in order."""
    return [e[2] for e in events[since:]
            if e[0] == "object:state-changed:showing" and e[1] == pyatspi.ROLE_NOTIFICATION and e[3] == 1]


# ---- the scenarios -------------------------------------------------------------------
# Each is a generator that yields (predicate, seconds, what): the driver waits until the
# predicate holds, failing after `seconds`.

def wait(pred, seconds, what):
    yield (pred, seconds, what)


def sleep(seconds):
    end = time.monotonic() + seconds
    yield (lambda: time.monotonic() >= end, seconds + 5, "sleep")


def session(settings_json, www):
    # Absent while IsEnabled is false.
    yield from sleep(1.5)
    check(find_app() is None, "no application on the desktop while IsEnabled is false")
    set_status("IsEnabled", True)
    yield from wait(lambda: find_app() is not None, 20, "the application to appear")
    app = find_app()
    check(True, "the application appears when IsEnabled turns true")

    # The tree.
    check(app.getRole() == pyatspi.ROLE_APPLICATION, "application role")
    name, version = app.get_toolkit_name(), app.get_toolkit_version()
    check(name == APP and version == "1.0.0", "toolkit name and version: %s %s" % (name, version))
    check(app.childCount == 1, "the application holds one frame")
    frame = app[0]
    check(frame.getRole() == pyatspi.ROLE_FRAME and frame.name == TITLE, "frame named by the window title")
    # The window took the X input focus itself when it appeared.
    check(states(frame).contains(pyatspi.STATE_ACTIVE), "the frame is active")
    want = [
        (pyatspi.ROLE_LABEL, TITLE, True),
        (pyatspi.ROLE_SEPARATOR, "", True),
        (pyatspi.ROLE_STATUS_BAR, "Ready to install", True),
        (pyatspi.ROLE_PROGRESS_BAR, "", False),
        (pyatspi.ROLE_PROGRESS_BAR, "", False),
        (pyatspi.ROLE_CHECK_BOX, "Run launcher after install", True),
        (pyatspi.ROLE_PUSH_BUTTON, "Install/ Update", True),
        (pyatspi.ROLE_PUSH_BUTTON, "Run Launcher", True),
        (pyatspi.ROLE_LABEL, "Without a signature, macOS/Windows may show security warnings - this is expected.", True),
    ]
    kids = [frame[i] for i in range(frame.childCount)]
    got = [(k.getRole(), k.name, states(k).contains(pyatspi.STATE_SHOWING)) for k in kids[:len(want)]]
    check(got == want, "roles, names and showing states in column order")
    for i, k in enumerate(kids):
        if k.getIndexInParent() != i or k.parent != frame:
            fail("index or parent of child %d" % i)
    check(True, "parent and index of every child")
    status, det, busy, box, install, run = kids[2], kids[3], kids[4], kids[5], kids[6], kids[7]
    check(states(box).contains(pyatspi.STATE_CHECKED), "check box checked (first start)")
    check(not states(run).contains(pyatspi.STATE_SENSITIVE) and not states(run).contains(pyatspi.STATE_ENABLED),
          "Run Launcher insensitive without a launcher")
    check(states(install).contains(pyatspi.STATE_ENABLED), "Install/ Update enabled")
    check(status.queryText().getText(0, -1) == "Ready to install", "status text")
    value = det.queryValue()
    check((value.minimumValue, value.maximumValue) == (0.0, 100.0), "progress range 0 to 100")
    x, y, w, h = install.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    check(w > 0 and h > 0 and x >= 0 and y >= 0, "button extents on screen: %d %d %d %d" % (x, y, w, h))
    check(box.queryAction().getName(0) == "toggle" and install.queryAction().getName(0) == "click",
          "toggle and click actions")

    # Tab moves the keyboard focus, and the focused event arrives.
    mark = len(events)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    yield from wait(lambda: any(e[0] == "object:state-changed:focused" and e[3] == 1 and
                                e[1] == pyatspi.ROLE_CHECK_BOX for e in events[mark:]), 10, "focus on the check box")
    check(states(box).contains(pyatspi.STATE_FOCUSED), "Tab focuses the check box; focused event arrived")
    mark = len(events)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    yield from wait(lambda: any(e[0] == "object:state-changed:focused" and e[3] == 1 and
                                e[2] == "Install/ Update" for e in events[mark:]), 10, "focus on Install/ Update")
    check(not states(box).contains(pyatspi.STATE_FOCUSED), "the focus left the check box")
    # GrabFocus moves it back.
    check(box.queryComponent().grabFocus(), "GrabFocus accepted")
    yield from wait(lambda: states(box).contains(pyatspi.STATE_FOCUSED), 10, "GrabFocus to move the focus")
    check(True, "GrabFocus moves the focus")

    # The check box toggles through the bus; settings.json follows.
    def auto_launch():
        try:
            with open(settings_json) as f:
                return json.load(f).get("auto_launch")
        except (OSError, ValueError):
            return None
    for want_checked in (False, True):
        box.queryAction().doAction(0)
        yield from wait(lambda: states(box).contains(pyatspi.STATE_CHECKED) == want_checked, 10, "checked state")
        yield from wait(lambda: auto_launch() == want_checked, 10, "settings.json auto_launch %s" % want_checked)
        check(True, "toggle through the bus: checked %s, settings.json follows" % want_checked)

    # A whole install through the bus, against the loopback server.
    mark = len(events)
    install.queryAction().doAction(0)
    yield from wait(lambda: status.name == "Launcher is running" and states(install).contains(pyatspi.STATE_ENABLED),
                    90, "the install run to end")
    # Events travel through two buses: give the last ones time to arrive.
    expected = ["Checking Java runtime...", "Uploading Java runtime (this may take time)...",
                "downloading Launcher.jar...", "Done", "Launcher is running"]
    yield from wait(lambda: len(spoken(mark)) >= len(expected), 10, "every status to be spoken")
    heard = spoken(mark)
    check(heard == expected, "every stage text and outcome spoken: %s" % heard)
    inserted = [e[4] for e in events_of("object:text-changed:insert", mark) if e[1] == pyatspi.ROLE_STATUS_BAR]
    # Text events follow the frames: two statuses set between two frames arrive as one.
    check(len(inserted) >= 2 and inserted[-1] == "Launcher is running", "status text-changed events: %s" % inserted)
    names = [e[4] for e in events_of("object:property-change:accessible-name", mark) if e[1] == pyatspi.ROLE_STATUS_BAR]
    check(names and names[-1] == "Launcher is running", "accessible-name events of the status")
    values = [e for e in events_of("object:property-change:accessible-value", mark) if e[1] == pyatspi.ROLE_PROGRESS_BAR]
    check(len(values) >= 2, "progress arrives as accessible-value events (%d)" % len(values))
    check(det.queryValue().currentValue == 100.0 and det.queryText().getText(0, -1) == "100%",
          "the bar ends at 100 (100%)")
    shows = [e for e in events_of("object:state-changed:showing", mark) if e[1] == pyatspi.ROLE_PROGRESS_BAR]
    check(any(e[3] == 1 for e in shows) and any(e[3] == 0 for e in shows), "bars shown and hidden as events")
    check(not states(det).contains(pyatspi.STATE_SHOWING) and not states(busy).contains(pyatspi.STATE_SHOWING),
          "no bar showing after the run (cached states)")
    check(states(run).contains(pyatspi.STATE_SENSITIVE), "Run Launcher sensitive after the run (cached)")
    if any(e[0] == "object:announcement" for e in events[mark:]):
        log("ok: announcement events delivered")

    # A failing run opens an alert that holds the error text; its OK closes it.
    os.remove(os.path.join(www, "Launcher.jar"))
    mark = len(events)
    install.queryAction().doAction(0)
    yield from wait(lambda: any(e[0] == "window:create" for e in events[mark:]), 60, "an alert")
    yield from wait(lambda: app.childCount == 2, 10, "the alert among the application's children")
    alert = app[1]
    check(alert.getRole() == pyatspi.ROLE_ALERT and alert.name == "Error", "alert named Error")
    check(states(alert).contains(pyatspi.STATE_MODAL), "alert is modal")
    check(states(alert).contains(pyatspi.STATE_ACTIVE) and not states(frame).contains(pyatspi.STATE_ACTIVE),
          "the alert is the active window (cached states)")
    message, ok = alert[0], alert[1]
    text = message.queryText().getText(0, -1)
    check(text.startswith("Failed to download Launcher.jar: ") and "404" in text, "alert message: %s" % text)
    yield from wait(lambda: states(ok).contains(pyatspi.STATE_FOCUSED), 10, "focus on OK")
    check(ok.name == "OK" and any(e[0] == "object:state-changed:focused" and e[2] == "OK" for e in events[mark:]),
          "OK button focused, focused event arrived")
    yield from wait(lambda: any(e[0] == "object:children-changed:add" for e in events[mark:]), 10,
                    "children-changed:add")
    check(True, "children-changed:add on opening")
    yield from wait(lambda: "failed to download Launcher.jar" in spoken(mark), 10, "the failure status")
    check(True, "failure status spoken")
    # Nothing acts under the open dialog.
    box.queryAction().doAction(0)
    yield from sleep(0.5)
    check(states(box).contains(pyatspi.STATE_CHECKED) and auto_launch() is True, "the check box is inert under the alert")
    mark = len(events)
    ok.queryAction().doAction(0)
    yield from wait(lambda: any(e[0] == "window:destroy" for e in events[mark:]), 10, "window:destroy")
    yield from wait(lambda: app.childCount == 1, 10, "the alert to go")
    check(states(frame).contains(pyatspi.STATE_ACTIVE), "the frame is active again")
    yield from wait(lambda: any(e[0] == "object:children-changed:remove" for e in events[mark:]), 10,
                    "children-changed:remove")
    check(True, "OK closes the alert; destroy and remove events")

    # Leaves the bus when IsEnabled turns false.
    set_status("IsEnabled", False)
    yield from wait(lambda: find_app() is None, 20, "the application to leave")
    check(True, "the application leaves when IsEnabled turns false")


def hostile(probe_file):
    set_status("IsEnabled", True)
    yield from wait(lambda: find_app() is not None, 20, "the application to appear")
    app = find_app()
    frame = app[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    name = None
    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          None, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    for candidate in names:
        if not candidate.startswith(":"):
            continue
        try:
            r = bus.call_sync(candidate, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.a11y.atspi.Application", "ToolkitName")), None,
                              Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
            if r == APP:
                name = candidate
        except GLib.Error:
            pass
    if not name:
        fail("no bus name for the application")

    def call(path, iface, method, args):
        try:
            r = bus.call_sync(name, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 5000, None)
            return ("reply", r.unpack())
        except GLib.Error as e:
            return ("error", e.message)

    acc = "org.a11y.atspi.Accessible"
    bad = [
        ("/org/a11y/atspi/accessible/abc", acc, "GetRole", None),
        ("/org/a11y/atspi/accessible/007", acc, "GetRole", None),
        ("/org/a11y/atspi/accessible/99999999999", acc, "GetRole", None),
        ("/org/a11y/atspi/accessible/1/2", acc, "GetRole", None),
        ("/", acc, "GetRole", None),
        ("/org/a11y/atspi/accessible/4", "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,))),
        ("/org/a11y/atspi/accessible/2", "org.a11y.atspi.Value", "GetCurrentValue", None),
        ("/org/a11y/atspi/accessible/4", "org.a11y.atspi.Nothing", "GetRole", None),
        ("/org/a11y/atspi/accessible/4", acc, "GetRole", GLib.Variant("(i)", (5,))),
    ]
    for path, iface, method, args in bad:
        kind, _ = call(path, iface, method, args)
        if kind != "error":
            fail("%s %s.%s answered" % (path, iface, method))
    check(True, "bad paths, interfaces and signatures get errors")
    for index in (-1, 10 ** 6, 2 ** 31 - 1, -(2 ** 31)):
        kind, value = call("/org/a11y/atspi/accessible/1", acc, "GetChildAtIndex", GLib.Variant("(i)", (index,)))
        if kind != "reply" or value[0][1] != "/org/a11y/atspi/null":
            fail("GetChildAtIndex(%d) gave %s %s" % (index, kind, value))
    kind, value = call("/org/a11y/atspi/accessible/4", "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (-5, 2 ** 31 - 1)))
    check(kind == "reply", "out-of-range indices answered harmlessly: %s" % (value,))
    for index in (-1, 1, 99):
        kind, value = call("/org/a11y/atspi/accessible/8", "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (index,)))
        if kind != "reply" or value[0]:
            fail("DoAction(%d) gave %s %s" % (index, kind, value))
    check(True, "DoAction with a bad index does nothing")

    # A flood: many calls without waiting for the replies, during a run and while the
    # window draws (the app's own flood of display updates keeps it drawing), then the
    # window must still draw and the bridge answer.
    install = frame[6]
    install.queryAction().doAction(0)
    # For the log, not an assertion (the machine's load decides): frames drawn in 3 s
    # without and with the flood.
    baseline = frame_count(probe_file)
    yield from sleep(3)
    baseline = frame_count(probe_file) - baseline
    frames_before = frame_count(probe_file)
    flood_start = time.monotonic()
    pending = [0]

    def done(conn, res, _):
        pending[0] -= 1
        try:
            conn.call_finish(res)
        except GLib.Error:
            pass
    n = 0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        for path, iface, method, args in [
            ("/org/a11y/atspi/accessible/4", acc, "GetState", None),
            ("/org/a11y/atspi/accessible/1", acc, "GetChildren", None),
            ("/org/a11y/atspi/accessible/7", "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,))),
            ("/org/a11y/atspi/accessible/bad", acc, "GetRole", None),
        ]:
            pending[0] += 1
            n += 1
            bus.call(name, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 20000, None, done, None)
        if pending[0] > 2000:
            ctx = GLib.MainContext.default()
            while pending[0] > 500 and ctx.iteration(True):
                pass
    log("flood: %d calls in 3 s" % n)
    yield from wait(lambda: pending[0] == 0, 60, "the flood's replies")
    frames_after = frame_count(probe_file)
    log("frames: %d in 3 s before the flood, %d in the %.1f s of the flood and its replies"
        % (baseline, frames_after - frames_before, time.monotonic() - flood_start))
    check(frames_after > frames_before, "the window kept drawing during the flood")
    kind, value = call("/org/a11y/atspi/accessible/1", acc, "GetChildren", None)
    check(kind == "reply" and len(value[0]) == 10, "the bridge still answers after the flood")


def frame_count(log_file):
    try:
        with open(log_file) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def main():
    mode = sys.argv[1]
    if mode == "session":
        gen = session(sys.argv[2], sys.argv[3])
    else:
        gen = hostile(sys.argv[2])
    pyatspi.Registry.registerEventListener(
        on_event, "object:state-changed", "object:property-change", "object:text-changed",
        "object:children-changed", "window:create", "window:destroy", "window:activate", "object:announcement")
    state = {"cond": None, "deadline": 0, "what": ""}
    started = time.monotonic()

    def tick():
        try:
            if time.monotonic() - started > OVERALL_LIMIT_S:
                fail("overall time limit")
            while True:
                cond = state["cond"]
                if cond is not None:
                    if not cond():
                        if time.monotonic() > state["deadline"]:
                            fail("timed out waiting for " + state["what"])
                        return True
                    state["cond"] = None
                try:
                    pred, seconds, what = next(gen)
                except StopIteration:
                    pyatspi.Registry.stop()
                    return False
                state.update(cond=pred, deadline=time.monotonic() + seconds, what=what)
        except Exception as e:
            if not failure:
                failure.append("%s: %s" % (type(e).__name__, e))
            pyatspi.Registry.stop()
            return False

    GLib.timeout_add(50, tick)
    GLib.timeout_add_seconds(OVERALL_LIMIT_S + 10, lambda: (failure.append("hung"), pyatspi.Registry.stop()))
    pyatspi.Registry.start()
    errors = [e for e in events if e[0] == "error"]
    if errors:
        log("note: %d event callbacks raised, first: %s" % (len(errors), errors[0][2]))
    if failure:
        log("FAIL: " + failure[0])
        sys.exit(1)
    log("PASS")


if __name__ == "__main__":
    main()
