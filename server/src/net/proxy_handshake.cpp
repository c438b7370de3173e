// SPDX-License-Identifier: Apache-2.0
// Reading the PROXY header of one connection.
#include "net/proxy_handshake.h"

#include <asio/post.hpp>
#include <new>

#include "log/request_log.h"
#include "net/server.h"
#include "net/test_hooks.h"

namespace tav::net {

template <typename Work>
void ProxyHandshake::guarded(Work&& work) noexcept {
  try {
    work();
  } catch (const std::bad_alloc&) {
    failed("out-of-memory");
  } catch (...) {
    failed("internal-error");
  }
}

void ProxyHandshake::failed(const char* result) noexcept {
  try {
    log::request({peer_, '-', {}, result, std::chrono::microseconds(0)});
    if (auto* m = server_.metrics()) m->closed(result);
  } catch (...) {
  }
  done_ = true;
  timer_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

ProxyHandshake::ProxyHandshake(asio::ip::tcp::socket socket, Server& server, std::string peer,
                               std::chrono::milliseconds limit, bool tls)
    : socket_(std::move(socket)),
      server_(server),
      peer_(std::move(peer)),
      limit_(limit),
      tls_(tls),
      timer_(socket_.get_executor(), server.clock()) {}

// Takes the server's connections_mutex_, so the last reference must not be dropped while that lock
// is held.
ProxyHandshake::~ProxyHandshake() { server_.handshake_over(this); }

void ProxyHandshake::start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->done_) return;
    self->guarded([&] {
      self->timer_.expires_after(self->limit_);
      self->timer_.async_wait([self](const asio::error_code& ec) {
        if (!ec && !self->done_) self->guarded([&] { self->fail("proxy-header-timeout"); });
      });
      self->read_header();
    });
  });
}

void ProxyHandshake::cancel() {
  // Posted because done_, the timer and the socket are touched only from handlers on the socket's
  // executor.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->done_) return;
    self->done_ = true;
    self->timer_.cancel();
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
}

void ProxyHandshake::read_header() {
  test_hooks::detail::reached(test_hooks::Fault::ProxyHeaderRead);
  header_ = parse_proxy_header(head_.data(), have_);
  if (header_.status == ProxyHeader::Status::Invalid) return fail("bad-proxy-header", header_.error);
  if (header_.status == ProxyHeader::Status::Valid) {
    to_skip_ = header_.length - have_;
    return skip_extensions();
  }
  // Never more than the parser asks for: the bytes after the header are
  // the client's first frame, and belong to the connection.
  socket_.async_read_some(asio::buffer(head_.data() + have_, header_.need - have_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                            if (self->done_) return;
                            self->guarded([&] {
                              if (ec) return self->fail("bad-proxy-header", "closed before the header was whole");
                              self->have_ += n;
                              self->read_header();
                            });
                          });
}

void ProxyHandshake::skip_extensions() {
  if (to_skip_ == 0) return finish();
  socket_.async_read_some(asio::buffer(scratch_.data(), std::min(to_skip_, scratch_.size())),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                            if (self->done_) return;
                            self->guarded([&] {
                              if (ec) return self->fail("bad-proxy-header", "closed before the header was whole");
                              self->to_skip_ -= n;
                              self->skip_extensions();
                            });
                          });
}

void ProxyHandshake::fail(std::string_view result, std::string_view why) {
  done_ = true;
  timer_.cancel();
  std::string line = log::format_request({peer_, '-', {}, result, std::chrono::microseconds(0)});
  // The reason is the parser's own text, never the client's bytes.
  if (!why.empty()) line.append(" reason=\"").append(why).append("\"");
  log::write_line(line);
  if (auto* m = server_.metrics()) m->closed(result);
  asio::error_code ignored;
  socket_.close(ignored);
}

void ProxyHandshake::finish() {
  done_ = true;
  timer_.cancel();
  asio::error_code ec;
  // LOCAL: the balancer's own connection, a health check; it keeps the
  // socket's address.
  const asio::ip::tcp::endpoint client = header_.source ? *header_.source : socket_.remote_endpoint(ec);
  if (ec) {
    socket_.close(ec);
    return;
  }
  server_.admit(std::move(socket_), client, tls_);
}

}  // namespace tav::net
