#pragma once

#include <optional>
#include <string>

#include <gtkmm/drawingarea.h>

#include "ui/css.h"

namespace zolvo::ui {

// The picture of the 4:3 flag for a country code as written by the service (any case,
// surrounding blanks), named as pictureAsset takes it ("flags/4x3/de"), or nothing when the
// code is not two letters or no flag exists for it.
std::optional<std::string> flagAsset(const std::string& code);

// A country's flag, `size` high and 4/3 × size wide with corners of radius 3; a globe of size
// `size` in the accent colour for a code without a flag.
class CountryFlagIcon final : public CssNameInit, public Gtk::DrawingArea {
 public:
  CountryFlagIcon(const std::string& code, double size);

  void setCode(const std::string& code);
  bool showsFlag() const { return _flag.has_value(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double _size;
  std::optional<std::string> _flag;
};

}  // namespace zolvo::ui
