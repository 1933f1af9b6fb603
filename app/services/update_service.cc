#include "services/update_service.h"

#include <glib.h>

#include "async/http.h"

namespace zolvo {

namespace {

constexpr std::chrono::seconds kCheckLimit(15);

std::string escaped(const std::string& text) {
  char* value = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result(value);
  g_free(value);
  return result;
}

}  // namespace

async::Task<std::optional<UpdateInfo>> UpdateService::check(std::string baseUrl) {
  while (baseUrl.ends_with('/')) baseUrl.pop_back();
  async::HttpRequest request;
  request.url =
      baseUrl + "/api/client/update?platform=linux&version=" + escaped(co_await currentVersion());
  auto reply = co_await async::httpFetch(std::move(request), kCheckLimit);
  if (reply.status != 200) co_return std::nullopt;
  co_return readUpdateOffer(reply.body);
}

async::Task<std::string> UpdateService::currentVersion() {
  co_return ZOLVO_VERSION;
}

}  // namespace zolvo
