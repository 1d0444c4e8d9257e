#include "sim/api_server.hpp"

#include <atomic>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/strings.hpp"
#include "sim/admin.hpp"

namespace vdft::sim {

struct ApiServer::Impl {
  ApiServerOptions options;
  std::mutex mu;  // guards the fields below
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Servers stopped from inside a handler are joined later, never by the handler itself.
  std::vector<std::pair<std::unique_ptr<httplib::Server>, std::thread>> retired;
  int port = 0;
  bool refusing = false;
  bool started = false;
  std::atomic<bool> stopping{false};
};

namespace {

std::map<std::string, std::string> lowerHeaders(const httplib::Headers& h) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h) out[toLower(k)] = v;
  return out;
}

}  // namespace

ApiServer::ApiServer(std::shared_ptr<SimState> state, ApiServerOptions options)
    : state_(std::move(state)), impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

ApiServer::~ApiServer() { stop(); }

const std::string& ApiServer::name() const { return impl_->options.name; }

int ApiServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string ApiServer::baseUrl() const {
  bool tls = !impl_->options.certFile.empty();
  std::string host = impl_->options.host.find(':') != std::string::npos ? "[" + impl_->options.host + "]"
                                                                         : impl_->options.host;
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port());
}

bool ApiServer::refusing() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusing;
}

namespace {

std::unique_ptr<httplib::Server> makeServer(const ApiServerOptions& o) {
  if (!o.certFile.empty()) {
    return std::make_unique<httplib::SSLServer>(o.certFile.c_str(), o.keyFile.c_str());
  }
  return std::make_unique<httplib::Server>();
}

}  // namespace

Status ApiServer::start() {
  auto& im = *impl_;
  std::unique_lock lock(im.mu);
  if (im.server) return {};
  auto svr = makeServer(im.options);
  if (!svr->is_valid()) return fail("api server " + im.options.name + ": invalid TLS certificate or key");
  std::weak_ptr<SimState> weak = state_;
  SimState* st = state_.get();
  Impl* self = &im;
  auto dispatch = [st, self](const httplib::Request& req, httplib::Response& res) {
    SimRequest sr;
    sr.server = self->options.name;
    sr.method = req.method;
    sr.path = req.path;
    for (const auto& [k, v] : req.params) sr.query[k] = v;
    sr.headers = lowerHeaders(req.headers);
    sr.body = req.body;
    sr.baseUrl = fmt::format("{}://{}:{}", self->options.certFile.empty() ? "http" : "https", self->options.host,
                             req.local_port);
    SimResponse out;
    if (self->options.admin && startsWith(req.path, "/_admin/")) {
      out = handleAdmin(*st, sr);
    } else {
      st->runRequestHook(sr);
      auto fault = st->takeFault(sr.server, sr.method, sr.path);
      if (fault && fault->kind == FaultKind::Delay) {
        st->sleepFor(fault->delay, [self] { return self->stopping.load(); });
      } else if (fault && fault->kind == FaultKind::Hold) {
        st->hold(fault->delay, [self] { return self->stopping.load(); });
      }
      if (fault && fault->status != 0) {
        out = SimResponse{fault->status, fault->body, fault->contentType};
      } else {
        out = st->handle(sr);
      }
      st->recordRequest(RequestRecord{sr.server, sr.method, sr.path, req.target, sr.headers, sr.body, out.status});
    }
    res.status = out.status;
    res.set_content(out.body, out.contentType.c_str());
  };
  for (auto reg : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                   &httplib::Server::Delete, &httplib::Server::Patch}) {
    (svr.get()->*reg)(".*", dispatch);
  }
  svr->set_keep_alive_timeout(5);
  int port = im.port != 0 ? im.port : im.options.port;
  if (port == 0) {
    port = svr->bind_to_any_port(im.options.host);
    if (port < 0) return fail("api server " + im.options.name + ": cannot listen on " + im.options.host);
  } else if (!svr->bind_to_port(im.options.host, port)) {
    return fail(fmt::format("api server {}: cannot listen on {}:{}", im.options.name, im.options.host, port));
  }
  im.port = port;
  httplib::Server* raw = svr.get();
  im.thread = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only works once the server runs; wait for that (bounded).
  for (int i = 0; i < 2000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  im.server = std::move(svr);
  im.refusing = false;
  if (!im.started) {
    im.started = true;
    lock.unlock();
    state_->registerServer(im.options.name, [this](bool r) { return setRefusing(r); });
  }
  return {};
}

Status ApiServer::setRefusing(bool refusing) {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (refusing == im.refusing) return {};
    if (refusing) {
      if (im.server) {
        im.server->stop();  // closes the listening socket now; the listener thread ends on its own
        im.retired.emplace_back(std::move(im.server), std::move(im.thread));
      }
      im.refusing = true;
      return {};
    }
  }
  state_->wake();
  return start();
}

void ApiServer::stop() {
  auto& im = *impl_;
  std::vector<std::pair<std::unique_ptr<httplib::Server>, std::thread>> all;
  bool registered = false;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
    if (im.server) {
      im.server->stop();
      all.emplace_back(std::move(im.server), std::move(im.thread));
    }
    for (auto& r : im.retired) all.push_back(std::move(r));
    im.retired.clear();
    registered = im.started;
    im.started = false;
  }
  if (registered) state_->unregisterServer(im.options.name);
  state_->wake();
  for (auto& [svr, th] : all) {
    if (th.joinable()) th.join();
  }
  std::lock_guard lock(im.mu);
  im.stopping = false;
}

Status writeSelfSignedCert(const std::string& certPath, const std::string& keyPath, const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail("generate key failed");
  X509* cert = X509_new();
  Status result = fail("build certificate failed");
  if (cert != nullptr) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
      FILE* cf = std::fopen(certPath.c_str(), "w");
      FILE* kf = std::fopen(keyPath.c_str(), "w");
      bool ok = cf != nullptr && kf != nullptr && PEM_write_X509(cf, cert) == 1 &&
                PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      if (cf != nullptr) std::fclose(cf);
      if (kf != nullptr) std::fclose(kf);
      result = ok ? Status{} : fail("write certificate files failed");
    }
    X509_free(cert);
  }
  EVP_PKEY_free(key);
  return result;
}

}  // namespace vdft::sim
