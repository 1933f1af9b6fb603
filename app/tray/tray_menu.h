#pragma once

// The tray's context menu as the desktop's panel reads it over D-Bus (com.canonical.dbusmenu,
// served by libdbusmenu-glib). A menu is built whole, then handed to the icon; it is never
// edited once shown.

#include <functional>
#include <string_view>

#include <libdbusmenu-glib/menuitem.h>

#include "async/gio.h"

namespace zolvo::tray {

enum class MenuItemKind { normal, checkbox, submenu };

class MenuItem;

class Menu {
 public:
  Menu();

  void append(MenuItem item);
  void appendSeparator();

  // The menu's root node; its children are the entries.
  DbusmenuMenuitem* node() const { return _root.get(); }

 private:
  async::GPtr<DbusmenuMenuitem> _root;
};

class MenuItem {
 public:
  // The label is shown as given (an underscore is not taken for an access key).
  MenuItem(std::string_view label, MenuItemKind kind);

  void setEnabled(bool enabled);
  // For a checkbox item.
  void setChecked(bool checked);
  // For a submenu item: its entries become this item's.
  void setSubmenu(Menu submenu);
  // Called when the user clicks the item; other events of the item are ignored.
  void onClick(std::function<void()> action);

 private:
  friend class Menu;
  async::GPtr<DbusmenuMenuitem> _item;
};

}  // namespace zolvo::tray
