"""An Xvfb of a test's own, and the close box's request sent to a program's
window as a window manager sends it (WM_PROTOCOLS with WM_DELETE_WINDOW).
Xlib through ctypes: no Python X library is needed.

    with Xvfb() as x:
        env['DISPLAY'] = x.display
        ... start the program ...
        window = x.window_of(pid)        # its mapped top-level window, or 0
        x.ask_to_close(window)
"""
import ctypes
import os
import subprocess

_Display = ctypes.c_void_p
_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong
IS_VIEWABLE = 2
CLIENT_MESSAGE = 33


class _ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', _Display), ('window', _Window), ('message_type', _Atom), ('format', ctypes.c_int),
                ('l', ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [('xclient', _ClientMessage), ('pad', ctypes.c_long * 24)]


class _Attributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', _Window), ('class_', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


# Requests to a window that just went (the program closed it) are no fault here.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, _Display, ctypes.c_void_p)(lambda display, event: 0)


class Xvfb:
    """Xvfb on a display number it picks itself, and a connection to it."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-nolisten', 'tcp', '-noreset',
                                      '-screen', '0', '1280x1024x24'], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError('Xvfb did not start')
        self.display = ':' + number
        x = self.x = ctypes.CDLL('libX11.so.6')
        x.XOpenDisplay.restype = _Display
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = _Window
        x.XDefaultRootWindow.argtypes = [_Display]
        x.XInternAtom.restype = _Atom
        x.XInternAtom.argtypes = [_Display, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [_Display, _Window, ctypes.POINTER(_Window), ctypes.POINTER(_Window),
                                 ctypes.POINTER(ctypes.POINTER(_Window)), ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [_Display, _Window, _Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                         _Atom, ctypes.POINTER(_Atom), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XGetWindowAttributes.argtypes = [_Display, _Window, ctypes.POINTER(_Attributes)]
        x.XSendEvent.argtypes = [_Display, _Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [_Display, ctypes.c_int]
        x.XCloseDisplay.argtypes = [_Display]
        x.XSetErrorHandler(_ERROR_HANDLER)
        self.d = x.XOpenDisplay(self.display.encode())
        if not self.d:
            self.close()
            raise RuntimeError('cannot open display ' + self.display)
        self.root = x.XDefaultRootWindow(self.d)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _atom(self, name):
        return self.x.XInternAtom(self.d, name.encode(), 0)

    def _pid(self, window):
        kind, fmt, count, after, data = _Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.d, window, self._atom('_NET_WM_PID'), 0, 1, 0, 0, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                     ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            return ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] if count.value == 1 else None
        finally:
            self.x.XFree(data)

    def window_of(self, pid):
        """The mapped top-level window of process `pid`, or 0."""
        root, parent = _Window(), _Window()
        children, count = ctypes.POINTER(_Window)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return 0
        windows = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        for w in windows:
            attributes = _Attributes()
            if (self._pid(w) == pid and self.x.XGetWindowAttributes(self.d, w, ctypes.byref(attributes))
                    and attributes.map_state == IS_VIEWABLE):
                return w
        return 0

    def ask_to_close(self, window):
        """What the close box makes a window manager send."""
        event = _Event()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self._atom('WM_PROTOCOLS')
        event.xclient.format = 32
        event.xclient.l[0] = self._atom('WM_DELETE_WINDOW')
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.byref(event))
        self.x.XSync(self.d, 0)

    def close(self):
        if getattr(self, 'd', None):
            self.x.XCloseDisplay(self.d)
            self.d = None
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
