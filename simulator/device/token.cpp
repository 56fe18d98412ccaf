#include "simulator/device/token.h"

#include <stdexcept>
#include <utility>

namespace qx::sim {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kStatusSize = 2;

uint8_t DataLengthByte(const Bytes& answer) {
  return static_cast<uint8_t>(answer.size() - kStatusSize);
}

bool Matches(const Trigger& trigger, const Exchange& exchange) {
  return trigger.times > 0 && (!trigger.ins || trigger.ins == exchange.Instruction()) &&
         (!trigger.file || trigger.file == exchange.file);
}

// RSA work keeps a real chip busy, so the host always has to poll for it.
bool IsSlow(Ins ins) {
  return ins == Ins::kGenerateKeyPair || ins == Ins::kPerformSecurityOperation;
}

Announce AnnouncementOf(const Fault& fault) {
  return fault.announce_pull ? Announce::kNoWait : Announce::kNever;
}

}  // namespace

ChipMemory Token::Snapshot() const {
  const std::scoped_lock lock(mutex_);
  return chip_.Memory();
}

void Token::Restore(ChipMemory memory) {
  const std::scoped_lock lock(mutex_);
  chip_.Memory() = std::move(memory);
}

Bytes Token::FileBytes(uint16_t file) const {
  const std::scoped_lock lock(mutex_);
  return chip_.Memory().files.at(file);
}

void Token::Overwrite(uint16_t file, size_t offset, ByteView bytes) {
  const std::scoped_lock lock(mutex_);
  const MutableByteView contents = chip_.Memory().files.at(file);
  if (offset > contents.size() || bytes.size() > contents.size() - offset) {
    throw std::out_of_range("the bytes do not fit into the file");
  }
  std::ranges::copy(bytes, contents.subspan(offset).begin());
}

bool Token::IsVerified(uint8_t pin_id) const {
  const std::scoped_lock lock(mutex_);
  return chip_.IsVerified(pin_id);
}

void Token::QueueKey(ByteView modulus, ByteView private_exponent) {
  const std::scoped_lock lock(mutex_);
  chip_.QueueKey({.modulus = {modulus.begin(), modulus.end()},
                  .private_exponent = {private_exponent.begin(), private_exponent.end()}});
}

std::vector<Exchange> Token::Log() const {
  const std::scoped_lock lock(mutex_);
  return log_;
}

std::vector<Exchange> Token::Log(Ins ins) const {
  std::vector<Exchange> log = Log();
  std::erase_if(log, [&](const Exchange& exchange) { return exchange.Instruction() != ins; });
  return log;
}

void Token::ClearLog() {
  const std::scoped_lock lock(mutex_);
  log_ = std::vector<Exchange>();
}

void Token::SetLogging(bool enabled) {
  const std::scoped_lock lock(mutex_);
  logging_ = enabled;
}

void Token::Inject(const Trigger& trigger, Fault fault) {
  const std::scoped_lock lock(mutex_);
  armed_faults_.push_back({trigger, std::make_shared<const Fault>(std::move(fault))});
}

void Token::ClearFaults() {
  const std::scoped_lock lock(mutex_);
  armed_faults_.clear();
}

void Token::SetLatency(std::chrono::milliseconds latency) {
  const std::scoped_lock lock(mutex_);
  latency_ = latency;
}

void Token::OnCommand(CommandCallback callback) {
  const std::scoped_lock lock(callback_mutex_);
  callback_ = callback ? std::make_shared<CommandCallback>(std::move(callback)) : nullptr;
}

void Token::PowerOff() {
  const std::scoped_lock lock(mutex_);
  chip_.PowerOff();
  channel_ = {};
  held_answer_.clear();
}

bool Token::SetFeature(const Report& report) {
  std::unique_lock lock(mutex_);
  const ReportChannel::Received received = channel_.Receive(report);
  if (received != ReportChannel::Received::kComplete) {
    return received == ReportChannel::Received::kPartial;
  }
  const Exchange exchange = Process(channel_.Command());
  const bool pulled = fault_->pull == PullMoment::kAnswerLost;
  const Announce announce = AnnouncementOf(*fault_);
  lock.unlock();

  RunCallback(exchange);
  if (pulled) OnPulled(announce);
  return true;
}

bool Token::GetFeature(Report& report) {
  if (report.front() != 0) return false;
  report = {};
  std::unique_lock lock(mutex_);
  if (!channel_.HasAnswer() || Clock::now() < ready_at_) return true;
  if (not_ready_polls_ > 0) {
    --not_ready_polls_;
    return true;
  }
  report = channel_.NextReport();
  if (fault_->alter_report) fault_->alter_report(report);
  const bool pulled = fault_->pull == PullMoment::kAnswerDelivered && !channel_.HasAnswer();
  const Announce announce = AnnouncementOf(*fault_);
  lock.unlock();

  if (pulled) OnPulled(announce);
  return true;
}

Exchange Token::Process(const Bytes& command) {
  Exchange exchange{.command = command, .file = chip_.SelectedFile()};
  fault_ = TakeDueFault(exchange);
  ready_at_ = Clock::now() + latency_;
  not_ready_polls_ = std::max<size_t>(fault_->not_ready_polls, IsSlow(exchange.Instruction()));

  const Bytes held_answer = std::exchange(held_answer_, {});
  if (fault_->execute) exchange.answer = Execute(exchange, held_answer);
  if (fault_->alter_answer) fault_->alter_answer(exchange.answer);

  // Data travel in one direction per command.
  if (command.size() > kHeaderSize && exchange.answer.size() > kStatusSize) {
    held_answer_ = std::move(exchange.answer);
    exchange.answer = Response(sw::kMoreData | DataLengthByte(held_answer_)).Encode();
  }
  channel_.SetAnswer(exchange.answer);
  if (logging_) log_.push_back(exchange);
  return exchange;
}

std::shared_ptr<const Fault> Token::TakeDueFault(const Exchange& exchange) {
  std::shared_ptr<const Fault> due;
  for (auto& [trigger, fault] : armed_faults_) {
    if (!Matches(trigger, exchange)) continue;
    if (trigger.skip > 0) {
      --trigger.skip;
    } else if (!due) {
      if (trigger.times != kAlways) --trigger.times;
      due = fault;
    }
  }
  return due ? due : std::make_shared<const Fault>();
}

Bytes Token::Execute(const Exchange& exchange, const Bytes& held_answer) {
  if (exchange.Instruction() != Ins::kGetResponse) return chip_.Execute(exchange.command);
  if (held_answer.empty()) return Response(sw::kConditionsNotSatisfied).Encode();
  const Bytes expected = {0x00, 0xC0, 0x00, 0x00, DataLengthByte(held_answer)};
  return exchange.command == expected ? held_answer : Response(sw::kWrongLength).Encode();
}

void Token::RunCallback(const Exchange& exchange) {
  const std::scoped_lock lock(callback_mutex_);
  // The copy keeps alive a callback that removes itself.
  if (const std::shared_ptr<CommandCallback> callback = callback_) (*callback)(exchange);
}

}  // namespace qx::sim
