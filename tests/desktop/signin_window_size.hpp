#pragma once

// Resizes a program's main window on the suite's private X display from outside, as a window
// manager would. Xvfb runs none, so the request takes effect at once and the toolkit lays the
// window out at the new size. libX11 is loaded at run time (every machine with the desktop
// libraries has it), so the suite links nothing of X.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/types.h>

#include <string>

namespace vessly::test::desktop {

// Resizes the largest viewable top-level window whose _NET_WM_PID is `pid`; an empty text
// on success, else what went wrong.
inline std::string resize_window_of(pid_t pid, const std::string& display, int width,
                                    int height) {
  void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return "libX11.so.6 cannot be loaded";
  const auto find = [library](const char* name) { return ::dlsym(library, name); };
  const auto open_display = reinterpret_cast<Display* (*)(const char*)>(find("XOpenDisplay"));
  const auto close_display = reinterpret_cast<int (*)(Display*)>(find("XCloseDisplay"));
  const auto root_window = reinterpret_cast<Window (*)(Display*)>(find("XDefaultRootWindow"));
  const auto intern_atom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(
      find("XInternAtom"));
  const auto query_tree =
      reinterpret_cast<Status (*)(Display*, Window, Window*, Window*, Window**, unsigned int*)>(
          find("XQueryTree"));
  const auto get_property = reinterpret_cast<int (*)(
      Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
      unsigned long*, unsigned char**)>(find("XGetWindowProperty"));
  const auto get_attributes = reinterpret_cast<Status (*)(Display*, Window, XWindowAttributes*)>(
      find("XGetWindowAttributes"));
  const auto resize = reinterpret_cast<int (*)(Display*, Window, unsigned int, unsigned int)>(
      find("XResizeWindow"));
  const auto sync = reinterpret_cast<int (*)(Display*, Bool)>(find("XSync"));
  const auto release = reinterpret_cast<int (*)(void*)>(find("XFree"));
  if (!open_display || !close_display || !root_window || !intern_atom || !query_tree ||
      !get_property || !get_attributes || !resize || !sync || !release) {
    ::dlclose(library);
    return "libX11.so.6 lacks a function";
  }

  std::string failure;
  Display* x = open_display(display.c_str());
  if (x == nullptr) {
    ::dlclose(library);
    return "cannot open display " + display;
  }
  const Atom pid_atom = intern_atom(x, "_NET_WM_PID", False);
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window chosen = 0;
  long chosen_area = 0;
  if (query_tree(x, root_window(x), &root_return, &parent_return, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      const bool has_pid = get_property(x, children[i], pid_atom, 0, 1, False, XA_CARDINAL,
                                        &type, &format, &items, &after, &data) == Success &&
                           data != nullptr && format == 32 && items == 1;
      const bool matches =
          has_pid && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data != nullptr) release(data);
      if (!matches) continue;
      XWindowAttributes attributes{};
      if (get_attributes(x, children[i], &attributes) == 0) continue;
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (attributes.map_state == IsViewable && area > chosen_area) {
        chosen = children[i];
        chosen_area = area;
      }
    }
    if (children != nullptr) release(children);
  }
  if (chosen == 0) {
    failure = "no viewable window of the program";
  } else {
    resize(x, chosen, static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    sync(x, False);
  }
  close_display(x);
  ::dlclose(library);
  return failure;
}

}  // namespace vessly::test::desktop
