"""Drags a URI onto a window the way another application does: a small source
window of its own takes the press, the pointer is moved and its button pressed
and released through XTest, and the source speaks the XDND protocol to
whatever window lies under the pointer, handing over the data when asked.

  xdnd.py X Y URI

Drops at the point X, Y of the screen. Only windows found under the pointer
are addressed: a window named beforehand could be gone by the time the drag
gets there. Prints JSON: {"target": id of the XDND-aware window found under
the pointer or null, "accepted": whether the target
accepted the drop in its last status, "dropped": whether a drop was sent,
"finished": whether the target reported the drop as done, "requested": how
many times the target asked for the data}. Every wait is bounded.

DISPLAY chooses the server. Needs python3-xlib (with its XTest extension).
"""

import json
import select
import sys
import time

from Xlib import X, Xatom, display, protocol
from Xlib.ext import xtest

XDND_VERSION = 5
STEPS = 12
WAIT_SECONDS = 5.0


class Source:
    def __init__(self, uri):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.data = (uri + "\r\n").encode()
        self.atoms = {name: self.display.intern_atom(name) for name in (
            "XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus",
            "XdndLeave", "XdndDrop", "XdndFinished", "XdndActionCopy", "text/uri-list",
            "TARGETS")}
        self.window = self.root.create_window(
            0, 0, 40, 40, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
            override_redirect=True,
            event_mask=X.ButtonPressMask | X.ButtonReleaseMask | X.StructureNotifyMask)
        self.window.map()
        self.wait_for(lambda event: event.type == X.MapNotify)
        self.time = X.CurrentTime
        self.requested = 0
        self.accepted = False
        self.finished = False

    def wait_for(self, wanted, seconds=WAIT_SECONDS):
        """Handles events until one is wanted; None when the time runs out."""
        deadline = time.monotonic() + seconds
        while True:
            while self.display.pending_events():
                event = self.display.next_event()
                if event.type == X.SelectionRequest:
                    self.hand_over(event)
                elif event.type == X.ClientMessage:
                    self.note(event)
                if wanted(event):
                    return event
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.display.flush()
            select.select([self.display], [], [], remaining)

    def note(self, event):
        kind = event.client_type
        data = event.data[1]
        if kind == self.atoms["XdndStatus"]:
            self.accepted = bool(data[1] & 1)
        elif kind == self.atoms["XdndFinished"]:
            self.finished = True
            self.accepted = bool(data[1] & 1)

    def hand_over(self, request):
        """Answers the target's request for the dragged data."""
        self.requested += 1
        prop = request.property or request.target
        if request.target == self.atoms["TARGETS"]:
            request.requestor.change_property(prop, Xatom.ATOM, 32, [self.atoms["text/uri-list"]])
        elif request.target == self.atoms["text/uri-list"]:
            request.requestor.change_property(prop, self.atoms["text/uri-list"], 8, self.data)
        else:
            prop = X.NONE
        notify = protocol.event.SelectionNotify(
            time=request.time, requestor=request.requestor, selection=request.selection,
            target=request.target, property=prop)
        request.requestor.send_event(notify)
        self.display.flush()

    def send(self, target, kind, data):
        message = protocol.event.ClientMessage(
            window=target, client_type=self.atoms[kind], data=(32, data + [0] * (5 - len(data))))
        target.send_event(message)
        self.display.flush()

    def aware_window_under_pointer(self):
        child = self.root.query_pointer().child
        if child == X.NONE:
            return None
        aware = child.get_full_property(self.atoms["XdndAware"], Xatom.ATOM)
        return child if aware is not None and aware.value else None

    def move(self, x, y):
        xtest.fake_input(self.display, X.MotionNotify, x=x, y=y)
        self.display.sync()

    def drag(self, drop_x, drop_y):
        self.move(20, 20)
        xtest.fake_input(self.display, X.ButtonPress, 1)
        self.display.sync()
        press = self.wait_for(lambda event: event.type == X.ButtonPress)
        if press is not None:
            self.time = press.time
        self.window.set_selection_owner(self.atoms["XdndSelection"], self.time)

        target = None
        for step in range(1, STEPS + 1):
            x = 20 + (drop_x - 20) * step // STEPS
            y = 20 + (drop_y - 20) * step // STEPS
            self.move(x, y)
            under = self.aware_window_under_pointer()
            if under is None:
                continue
            if target is None or under.id != target.id:
                target = under
                self.send(target, "XdndEnter", [
                    self.window.id, XDND_VERSION << 24, self.atoms["text/uri-list"]])
            self.send(target, "XdndPosition", [
                self.window.id, 0, (x << 16) | y, self.time, self.atoms["XdndActionCopy"]])
            self.wait_for(lambda event: event.type == X.ClientMessage and
                          event.client_type == self.atoms["XdndStatus"])

        xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()
        dropped = False
        if target is not None:
            if self.accepted:
                self.send(target, "XdndDrop", [self.window.id, 0, self.time])
                dropped = True
                self.wait_for(lambda event: event.type == X.ClientMessage and
                              event.client_type == self.atoms["XdndFinished"])
            else:
                self.send(target, "XdndLeave", [self.window.id])
        self.display.sync()
        return {
            "target": target.id if target is not None else None,
            "accepted": self.accepted,
            "dropped": dropped,
            "finished": self.finished,
            "requested": self.requested,
        }


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    source = Source(argv[3])
    try:
        print(json.dumps(source.drag(int(argv[1]), int(argv[2]))))
    finally:
        source.window.destroy()
        source.display.close()


if __name__ == "__main__":
    main(sys.argv)
