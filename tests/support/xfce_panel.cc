#include "support/xfce_panel.h"

#include <glib.h>

#include <fstream>

namespace zolvo::test {

namespace {

constexpr const char* kPanelConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

}  // namespace

bool xfcePanelInstalled() {
  gchar* panel = g_find_program_in_path("xfce4-panel");
  const bool found = panel != nullptr;
  g_free(panel);
  return found && g_file_test(kXfconfd, G_FILE_TEST_IS_EXECUTABLE);
}

void writeXfcePanelConfig(const std::string& configHome) {
  const std::string channels = configHome + "/xfce4/xfconf/xfce-perchannel-xml";
  g_mkdir_with_parents(channels.c_str(), 0700);
  std::ofstream(channels + "/xfce4-panel.xml") << kPanelConfig;
}

}  // namespace zolvo::test
