#include "core/base/async/blocking.hpp"

#include <boost/asio/execution_context.hpp>

namespace vessly {
namespace async_detail {
namespace {

// Holds the gate of one io_context and closes it when the context shuts down. The io_context's
// scheduler is its first service and so is shut down last, after this one: a post that got
// through the gate lands in a queue that is still kept.
class GateService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit GateService(boost::asio::execution_context& ctx) : service(ctx) {}
  std::shared_ptr<RuntimeGate> gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }
  std::shared_ptr<RuntimeGate> gate_ = std::make_shared<RuntimeGate>();
};

boost::asio::execution_context::id GateService::id;

}  // namespace

std::shared_ptr<RuntimeGate> runtime_gate(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<GateService>(ctx).gate();
}

}  // namespace async_detail

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
  closed_ = true;
  pool_.join();
}

}  // namespace vessly
