// The webhook POST on libcurl (one easy handle per message; events are rare).
#include <curl/curl.h>

#include <memory>

#include "notify/notify.hpp"

namespace vdft::notify {

namespace {
std::size_t discardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }
}  // namespace

Status postWebhook(const std::string& url, const std::string& tunnel, const std::string& kind,
                   const std::string& detail, const Timing& timing) {
  const std::string body = webhookBody(tunnel, kind, detail);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return fail("webhook: could not create a request");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The URL is a setting anyone with write access to config.json controls: only web
  // schemes, also after a redirect, so it cannot read local files or reach other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.webhookTimeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discardBody);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail("webhook: " + std::string(curl_easy_strerror(rc)));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300) return fail("HTTP " + std::to_string(code));
  return {};
}

}  // namespace vdft::notify
