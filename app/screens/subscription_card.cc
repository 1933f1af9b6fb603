#include "screens/subscription_card.h"
#include "models/display_text.h"

#include <chrono>
#include <cstdint>

namespace zolvo::home {

namespace {

// A gigabyte here is 2^30 bytes.
constexpr int kGbShift = 30;

std::string dotRules() {
  return "statedot { background-color: @neu_accent; }\n"
         "statedot.active { background-color: #4CAF50; }\n";
}

Gtk::Label& muted(Gtk::Label& label, double size) {
  label.get_style_context()->add_class("muted");
  if (size > 0) ui::setTextStyle(label, {.size = size});
  return label;
}

}  // namespace

std::string _gb(std::int64_t bytes) {
  // In whole numbers: a half of a tenth rounds up (away from zero), which a binary fraction
  // printed to one digit would round to even.
  const bool negative = bytes < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::uint64_t whole = magnitude >> kGbShift;
  const std::uint64_t rest = magnitude & ((std::uint64_t{1} << kGbShift) - 1);
  const std::uint64_t tenths =
      whole * 10 + ((rest * 10 + (std::uint64_t{1} << (kGbShift - 1))) >> kGbShift);
  std::string sign = negative && tenths > 0 ? "-" : "";
  return sign + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ГБ";
}

std::string expiryText(const std::optional<Instant>& expiresAt, GTimeZone* zone) {
  if (!expiresAt) return "бессрочно";
  auto seconds = std::chrono::floor<std::chrono::seconds>(expiresAt->time_since_epoch()).count();
  GDateTime* utc = g_date_time_new_from_unix_utc(seconds);
  if (utc == nullptr) return "бессрочно";
  GDateTime* local = g_date_time_to_timezone(utc, zone);
  gchar* day = g_date_time_format(local, "%d.%m.%Y");
  std::string text = std::string("до ") + day;
  g_free(day);
  g_date_time_unref(local);
  g_date_time_unref(utc);
  return text;
}

std::string trafficText(const Profile& profile) {
  std::string text = _gb(profile.trafficUsedBytes);
  if (profile.trafficLimitBytes >= 1) text += " / " + _gb(profile.trafficLimitBytes);
  return text;
}

double trafficShare(const Profile& profile) {
  if (profile.trafficLimitBytes < 1) return 0;
  return static_cast<double>(profile.trafficUsedBytes) /
         static_cast<double>(profile.trafficLimitBytes);
}

StateDot::StateDot() : Glib::ObjectBase("StateDot"), ui::CssNameInit("statedot") {
  set_size_request(8, 8);
  set_valign(Gtk::ALIGN_CENTER);
  ui::setLocalStyle(*this, "dot", "border-radius: 4px;", dotRules());
}

void StateDot::setActive(bool active) {
  if (active) {
    get_style_context()->add_class("active");
  } else {
    get_style_context()->remove_class("active");
  }
}

SubscriptionCard::SubscriptionCard()
    : _surface({.radius = 20, .depth = 6, .padding = ui::Insets::all(20)}),
      _column(Gtk::ORIENTATION_VERTICAL),
      _stateRow(Gtk::ORIENTATION_HORIZONTAL),
      _caption("Подписка", 10),
      _trafficRow(Gtk::ORIENTATION_HORIZONTAL),
      _trafficCaption("Трафик", 10) {
  _surface.pack_start(_column, true, true);
  pack_start(_surface, true, true);

  _caption.set_xalign(0);
  _stateRow.pack_start(_caption, true, true);
  _stateRow.pack_start(_dot, false, false);
  _state.set_margin_start(6);
  _stateRow.pack_start(muted(_state, 12), false, false);
  _column.pack_start(_stateRow, false, false);

  _plan.get_style_context()->add_class("fg");
  ui::setTextStyle(_plan, {.size = 18, .weight = 500});
  _plan.set_xalign(0);
  _plan.set_line_wrap(true);
  _plan.set_margin_top(10);
  _column.pack_start(_plan, false, false);

  _expiry.set_xalign(0);
  _expiry.set_margin_top(2);
  _column.pack_start(muted(_expiry, 0), false, false);

  _trafficCaption.set_xalign(0);
  _trafficRow.pack_start(_trafficCaption, true, true);
  _trafficRow.pack_start(muted(_traffic, 12), false, false);
  _trafficRow.set_margin_top(18);
  _column.pack_start(_trafficRow, false, false);

  _progress.set_margin_top(8);
  _column.pack_start(_progress, false, false);
  show_all_children();
}

void SubscriptionCard::update(const Profile& profile) {
  _dot.setActive(profile.active);
  _state.set_text(profile.active ? "активна" : "неактивна");
  _plan.set_text(profile.planName ? ellipsized(*profile.planName) : "Без тарифа");
  GTimeZone* zone = g_time_zone_new_local();
  _expiry.set_text(expiryText(profile.expiresAt, zone));
  g_time_zone_unref(zone);
  _traffic.set_text(trafficText(profile));
  _progress.setValue(trafficShare(profile));
}

}  // namespace zolvo::home
