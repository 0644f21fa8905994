"""Window-manager stand-in for the window tests: Xvfb runs no window manager,
so the tests list top-level windows and deliver close requests themselves.

  x11.py windows          JSON list of the root's children: id, pid, name, viewable,
                          x, y, width, height, overrideRedirect
  x11.py close WINDOW_ID  sends WM_DELETE_WINDOW the way a window manager does

DISPLAY chooses the server. Only libX11 through ctypes, so no extra package.
"""

import ctypes
import ctypes.util
import json
import sys

Window = ctypes.c_ulong
Atom = ctypes.c_ulong

IS_VIEWABLE = 2
CLIENT_MESSAGE = 33
NO_EVENT_MASK = 0
ANY_PROPERTY_TYPE = 0


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", Window),
        ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    # Xlib's XEvent is padded to 24 longs; XSendEvent copies that much.
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = Window
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = Atom
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                         ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x.XFree.argtypes = [ctypes.c_void_p]
x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(XEvent)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

# Windows come and go while the tests list them (a launch ending, a tooltip); Xlib's
# default handler would end this script on the first BadWindow. Failed calls return
# their failure status instead, and the listing skips the window.
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_errors = ErrorHandler(lambda display, error: 0)
x.XSetErrorHandler.argtypes = [ErrorHandler]
x.XSetErrorHandler.restype = ctypes.c_void_p


def atom(display, name):
    return x.XInternAtom(display, name.encode(), 0)


def property_bytes(display, window, name):
    """The raw items of a property and their format (8, 16 or 32), or None."""
    actual_type, actual_format = Atom(), ctypes.c_int()
    count, remaining, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    status = x.XGetWindowProperty(display, window, atom(display, name), 0, 1024, 0,
                                  ANY_PROPERTY_TYPE, ctypes.byref(actual_type),
                                  ctypes.byref(actual_format), ctypes.byref(count),
                                  ctypes.byref(remaining), ctypes.byref(data))
    if status != 0 or not data.value:
        return None
    try:
        if actual_format.value == 32:
            # Format-32 items are C longs in the client, whatever their width on the wire.
            return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[: count.value])
        return ctypes.string_at(data, count.value)
    finally:
        x.XFree(data)


def windows(display):
    root, parent = Window(), Window()
    children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
    x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                 ctypes.byref(children), ctypes.byref(count))
    listed = []
    for index in range(count.value):
        window = children[index]
        attributes = XWindowAttributes()
        if not x.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue  # gone between the query and now
        pid = property_bytes(display, window, "_NET_WM_PID")
        name = property_bytes(display, window, "_NET_WM_NAME") or property_bytes(display, window, "WM_NAME")
        listed.append({
            "id": window,
            "pid": pid[0] if isinstance(pid, list) and pid else None,
            "name": name.decode("utf-8", "replace") if isinstance(name, bytes) else None,
            "viewable": attributes.map_state == IS_VIEWABLE,
            "x": attributes.x,
            "y": attributes.y,
            "width": attributes.width,
            "height": attributes.height,
            "overrideRedirect": bool(attributes.override_redirect),
        })
    if count.value:
        x.XFree(children)
    return listed


def close(display, window):
    event = XEvent()
    event.xclient.type = CLIENT_MESSAGE
    event.xclient.window = window
    event.xclient.message_type = atom(display, "WM_PROTOCOLS")
    event.xclient.format = 32
    event.xclient.data[0] = atom(display, "WM_DELETE_WINDOW")
    event.xclient.data[1] = 0  # CurrentTime
    if not x.XSendEvent(display, window, 0, NO_EVENT_MASK, ctypes.byref(event)):
        raise SystemExit("XSendEvent failed")
    x.XFlush(display)


def main(argv):
    x.XSetErrorHandler(ignore_errors)
    display = x.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the X display")
    try:
        if argv[1:] == ["windows"]:
            print(json.dumps(windows(display)))
        elif len(argv) == 3 and argv[1] == "close":
            close(display, int(argv[2], 0))
        else:
            raise SystemExit(__doc__)
    finally:
        x.XCloseDisplay(display)


if __name__ == "__main__":
    main(sys.argv)
