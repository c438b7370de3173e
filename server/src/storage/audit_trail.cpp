// SPDX-License-Identifier: Apache-2.0
// The audit trail's queue (see audit_trail.h).
#include "storage/audit_trail.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "log/request_log.h"

namespace tav::storage {
namespace {

// A lost entry is logged, but a flood of them not one line each: at most a
// line a second, with the count since the last.
constexpr std::chrono::seconds kDropLogEvery{1};

// A batch the store refused is tried again this many times, a writer's
// interval apart, before its entries count as dropped.
constexpr int kWriteAttempts = 3;

// What a lane's buffer keeps between batches, per entry of a batch: a
// buffer a backlog grew past this goes back once written.
constexpr std::size_t kKeptBytesPerEntry = 256;

// An entry as its lane holds it: this, then the five fields' bytes.
struct Header {
  std::int64_t at;
  std::uint32_t size[5];  // user ID, address, identity, command, outcome
};

std::atomic<std::uint64_t> g_next_trail{1};

// The lane the calling thread last recorded to, and whose trail it is.
struct CachedLane {
  std::uint64_t trail = 0;
  void* lane = nullptr;
};
thread_local CachedLane t_lane;

}  // namespace

// Bytes appended at the end, in one block that grows by doubling and is
// kept when emptied.
class AuditBytes {
 public:
  char* extend(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  void grow(std::size_t n) {
    std::size_t want = std::max<std::size_t>(capacity_ * 2, 4096);
    while (want - size_ < n) want *= 2;
    std::unique_ptr<char[]> more(new char[want]);
    if (size_) std::memcpy(more.get(), data_.get(), size_);
    data_ = std::move(more);
    capacity_ = want;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

struct AuditTrail::Lane {
  std::thread::id owner;
  std::mutex mutex;            // the recording thread, and the writer once a batch
  AuditBytes bytes;            // entries recorded since the writer last took them
  std::size_t entries = 0;     // how many
  std::uint64_t recorded = 0;  // ever
  // The writer's: what it took last, swapped with bytes, and (under the
  // trail's mutex) how many of the lane's entries are written or dropped.
  AuditBytes taken;
  std::uint64_t done = 0;
};

AuditTrail::AuditTrail(CertificateStore& store, AuditTrailOptions options)
    : store_(store), options_(options), id_(g_next_trail.fetch_add(1)) {
  thread_ = std::thread([this] { loop(); });
}

AuditTrail::~AuditTrail() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (dropped_ > 0)
    log::write_line("audit trail: " + std::to_string(dropped_) + " entr" + (dropped_ == 1 ? "y" : "ies") +
                        " lost since the start (" + std::to_string(written_) + " written)",
                    log::Level::Error);
}

AuditTrail::Lane& AuditTrail::lane() {
  if (t_lane.trail == id_) return *static_cast<Lane*>(t_lane.lane);
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  Lane* found = nullptr;
  for (const auto& l : lanes_)
    if (l->owner == me) found = l.get();
  if (!found) {
    lanes_.push_back(std::make_unique<Lane>());
    found = lanes_.back().get();
    found->owner = me;
  }
  t_lane = CachedLane{id_, found};
  return *found;
}

void AuditTrail::record(std::int64_t at, std::string_view user_id, std::string_view address, std::string_view identity,
                        std::string_view command, std::string_view outcome) {
  // Checked before the entry goes in, so that several threads together may
  // pass the bound by a few entries: it is there to bound the memory.
  if (queued_.load(std::memory_order_relaxed) >= options_.capacity) return note_drop();
  const std::string_view fields[5] = {user_id, address, identity, command, outcome};
  Header h{at, {}};
  std::size_t bytes = sizeof h;
  for (int i = 0; i < 5; ++i) {
    // No field comes near this (a request is far smaller); one that did
    // would not fit the header.
    if (fields[i].size() > UINT32_MAX) return note_drop();
    h.size[i] = static_cast<std::uint32_t>(fields[i].size());
    bytes += fields[i].size();
  }
  std::size_t before = 0;
  try {
    Lane& l = lane();
    std::lock_guard<std::mutex> lock(l.mutex);
    char* p = l.bytes.extend(bytes);
    std::memcpy(p, &h, sizeof h);
    p += sizeof h;
    for (const std::string_view f : fields) {
      if (!f.empty()) std::memcpy(p, f.data(), f.size());
      p += f.size();
    }
    ++l.entries;
    ++l.recorded;
    // Counted under the lane's lock: what the writer takes is counted already.
    before = queued_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // The request goes on without its entry rather than failing for it.
    return note_drop();
  }
  // The writer's interval starts with the first entry; a full batch
  // starts it at once.
  if (before == 0 || before + 1 == options_.batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
  }
}

void AuditTrail::note_drop() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (now - drop_logged_at_ < kDropLogEvery) return;
  drop_logged_at_ = now;
  const std::uint64_t lost = dropped_ - dropped_logged_;
  dropped_logged_ = dropped_;
  lock.unlock();
  log::write_line("audit trail: queue full (" + std::to_string(options_.capacity) + " entries), " +
                      std::to_string(lost) + " entr" + (lost == 1 ? "y" : "ies") +
                      " lost: the database does not keep up",
                  log::Level::Error);
}

void AuditTrail::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Every lane's count now: each of those entries is in its lane's bytes.
  std::vector<std::pair<Lane*, std::uint64_t>> want;
  for (const auto& l : lanes_) {
    std::lock_guard<std::mutex> lane_lock(l->mutex);
    if (l->recorded > l->done) want.emplace_back(l.get(), l->recorded);
  }
  if (want.empty()) return;
  flush_wanted_ = true;
  wake_.notify_one();
  settled_.wait(lock, [&] {
    return std::all_of(want.begin(), want.end(), [](const auto& w) { return w.first->done >= w.second; });
  });
}

std::uint64_t AuditTrail::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

std::uint64_t AuditTrail::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void AuditTrail::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The interval runs from the first entry's arrival: an idle server's
    // writer sleeps until there is something to write.
    wake_.wait(lock, [&] { return stop_ || flush_wanted_ || queued_.load() > 0; });
    wake_.wait_for(lock, options_.interval, [&] { return stop_ || flush_wanted_ || queued_.load() >= options_.batch; });
    // A flush asked from here on wants entries this round may not take.
    flush_wanted_ = false;
    const bool stopping = stop_;
    taking_.clear();
    for (const auto& l : lanes_) taking_.push_back(l.get());
    lock.unlock();
    const std::size_t n = take();
    if (n > 0) write();
    lock.lock();
    settled_.notify_all();
    if (n == 0 && stopping) return;
  }
}

// Takes every lane's entries and makes of them the batch, in time order.
std::size_t AuditTrail::take() {
  took_.assign(taking_.size(), 0);
  std::size_t n = 0;
  for (std::size_t k = 0; k < taking_.size(); ++k) {
    Lane& l = *taking_[k];
    std::lock_guard<std::mutex> lock(l.mutex);
    std::swap(l.bytes, l.taken);
    took_[k] = l.entries;
    l.entries = 0;
    n += took_[k];
  }
  queued_.fetch_sub(n);
  if (n == 0) return 0;

  // Each lane's entries are in the order of its thread's clock readings;
  // the lanes are merged, so that the table's ids rise through the batch
  // and it is written many rows a statement.
  struct Ref {
    std::int64_t at;
    const char* entry;
  };
  std::vector<Ref> refs;
  refs.reserve(n);
  const auto by_time = [](const Ref& a, const Ref& b) { return a.at < b.at; };
  for (std::size_t k = 0; k < taking_.size(); ++k) {
    const AuditBytes& b = taking_[k]->taken;
    const std::size_t start = refs.size();
    for (std::size_t off = 0; off < b.size();) {
      Header h;
      std::memcpy(&h, b.data() + off, sizeof h);
      refs.push_back(Ref{h.at, b.data() + off});
      off += sizeof h;
      for (const std::uint32_t s : h.size) off += s;
    }
    const auto run = refs.begin() + static_cast<std::ptrdiff_t>(start);
    // A clock set back leaves a lane out of order.
    if (!std::is_sorted(run, refs.end(), by_time)) std::stable_sort(run, refs.end(), by_time);
    if (start > 0 && run != refs.end()) std::inplace_merge(refs.begin(), run, refs.end(), by_time);
  }

  // The batch's entries keep their strings from one batch to the next.
  while (batch_.size() < n) {
    if (spare_.empty()) {
      batch_.emplace_back();
    } else {
      batch_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  if (batch_.size() > n) {
    spare_.insert(spare_.end(), std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(n)),
                  std::make_move_iterator(batch_.end()));
    batch_.resize(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    Header h;
    std::memcpy(&h, refs[i].entry, sizeof h);
    const char* p = refs[i].entry + sizeof h;
    AuditEntry& e = batch_[i];
    e.at = h.at;
    std::string* const fields[5] = {&e.user_id, &e.address, &e.identity, &e.command, &e.outcome};
    for (int f = 0; f < 5; ++f) {
      fields[f]->assign(p, h.size[f]);
      p += h.size[f];
    }
  }
  // What a backlog grew goes back.
  const std::size_t keep = 4 * options_.batch;
  for (Lane* l : taking_) {
    l->taken.clear();
    if (l->taken.capacity() > keep * kKeptBytesPerEntry) l->taken.release();
  }
  if (batch_.size() + spare_.size() > keep) {
    std::vector<AuditEntry>().swap(spare_);
    if (batch_.capacity() > keep) batch_.shrink_to_fit();
  }
  return n;
}

void AuditTrail::write() {
  const std::uint64_t n = batch_.size();
  bool ok = false;
  for (int attempt = 1;; ++attempt) {
    try {
      store_.append_audit(batch_);
      ok = true;
      break;
    } catch (const std::exception& e) {
      const bool last = attempt == kWriteAttempts;
      log::write_line("audit trail: writing " + std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + " failed" +
                          (last ? ", given up: " : ", tried again: ") +
                          log::escape_bytes(e.what(), log::kMaxLoggedErrorBytes),
                      log::Level::Error);
      if (last) break;
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, options_.interval, [&] { return stop_; });
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ok) {
    written_ += n;
  } else {
    dropped_ += n;
    dropped_logged_ += n;  // logged here already
  }
  for (std::size_t k = 0; k < taking_.size(); ++k) taking_[k]->done += took_[k];
}

}  // namespace tav::storage
