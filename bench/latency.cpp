#include "latency.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench {

Summary Summarise(std::vector<double> micros) {
  Summary s;
  s.Count = static_cast<int>(micros.size());
  if (micros.empty()) return s;
  std::sort(micros.begin(), micros.end());
  auto rank = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(micros.size())));
    return micros[std::clamp<std::size_t>(i, 1, micros.size()) - 1];
  };
  s.MedianUs = rank(0.5);
  s.P99Us = rank(0.99);
  s.MeanUs = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
  s.PerSecond = s.MeanUs > 0 ? 1e6 / s.MeanUs : 0;
  return s;
}

common::Result<std::unique_ptr<Requester>> Requester::Open(const std::string& url) {
  auto session = AmqpSession::Open(url);
  if (!session) return std::unexpected(session.error());
  std::unique_ptr<Requester> r(new Requester());
  r->session_ = std::move(*session);
  auto queue = r->session_->DeclareReplyQueue();
  if (!queue) return std::unexpected(queue.error());
  r->replyQueue_ = *queue;
  if (auto ok = r->session_->Consume(r->replyQueue_, /*noAck=*/true, /*exclusive=*/true); !ok) {
    return std::unexpected(ok.error());
  }
  return r;
}

common::Status Requester::Run(Target& target, int count, bool record) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < count; ++i) {
    Message request;
    request.Body = target.Body;
    request.ReplyTo = replyQueue_;
    request.CorrelationId = std::to_string(++sent_);
    const auto start = Clock::now();
    if (auto ok = session_->Publish(target.Queue, request); !ok) return ok;
    for (;;) {
      auto reply = session_->Next(std::chrono::seconds(10));
      if (!reply) return common::Fail(target.Name + ": " + reply.error().text);
      if (reply->CorrelationId != request.CorrelationId) continue;  // a late reply to an earlier request
      const auto end = Clock::now();
      if (reply->Body != target.Expect) ++target.Wrong;
      if (record) target.Micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      break;
    }
  }
  return {};
}

}  // namespace bench
