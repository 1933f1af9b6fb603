#include "main/vpn_app.h"

#include "ui/css.h"
#include "ui/theme.h"

namespace zolvo {

VpnApp::VpnApp() : _placeholder("Zolvo VPN") {
  get_style_context()->add_class(ui::kRootClass);
  ui::measureAgainWhenMapped(*this);
  _toasts.add(_placeholder);
  pack_start(_toasts, true, true);
  show_all_children();
}

}  // namespace zolvo
