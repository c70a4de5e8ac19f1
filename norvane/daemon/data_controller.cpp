/*
 * Implements one destination of the agent. It builds one collector per factory and a queue with a
 * small memory window over the shared store; each Configure pass then parses the filter, starts
 * the collectors with a sink factory and creates or keeps one transport. The filter text is split
 * into brace-delimited tuples. CreateEventSink picks the tuples that match a collector and session
 * and ORs their expressions into an EventSink, which evaluates each event and hands accepted ones,
 * with their bookmark, to the queue that the transport reads. Stop and the destructor stop the
 * collectors before the transport.
 */
#include "norvane/daemon/data_controller.h"

#include <boost/filesystem/path.hpp>
#include <cwctype>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/text_conv.h"

namespace {

// Both settings are read from this destination's section by passing serverName_ to
// Config::GetString; kFilterParam carries kDefaultFilter as its default value.
const ConfigStringParam kFilterParam = {L"server", L"filter", DataController::kDefaultFilter, 1};
const ConfigStringParam kProtoParam = {L"server", L"proto", L"cfapi", 1};

// Flags of the expression parser as the event assembler's white and black lists use them: any name is
// an event field.
constexpr int kFilterParseFlags = 2;

// The character is passed to iswspace as wint_t, the argument type that function takes; the trim
// and both parsers treat every character it calls space as blank.
bool IsBlank(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// Strips blanks from both ends and keeps inner ones, e.g. L" a b\t" gives L"a b"; an empty or
// all-blank text gives an empty string.
std::wstring Trim(const std::wstring& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// An empty value or the signed integer 0 rejects; every other value accepts.
bool IsAccepting(const Value& value) {
  if (value.IsEmpty()) return false;
  // Only the kInt64 type is compared with zero, so a double 0.0, an unsigned 0 or an empty string
  // value still accepts, as the tests check.
  if (value.GetType() == Value::kInt64) return value.ToInt64() != 0;
  return true;
}

// Exact, case-sensitive comparison: L"Syslog" counts as unknown, and callers then fall back to
// cfapi.
bool IsKnownProto(const std::wstring& proto) {
  return proto == L"cfapi" || proto == L"syslog" || proto == L"syslog_udp";
}

std::wstring Thousands(std::uint64_t value) { return NarrowToWide(FormatWithThousands(value)); }

// The queue's window counts size estimates, which leave out an event's text and every allocation's
// overhead: an event of a 200-byte line takes about three times its estimate. The agent keeps a window of
// 1 MiB of estimates (refilled 256 KiB at a time) in place of 8 MiB (2 MiB at a time), so that a backlog
// waits in the store rather than in memory.
EventQueueOptions AgentWindow() {
  EventQueueOptions options;
  options.memoryLimit = 1048575;
  options.loadBatch = 262144;
  return options;
}

}  // namespace

// ---- FilterTuple

DataController::FilterTuple::FilterTuple(const std::wstring& body,
                                         const std::set<std::wstring>& collectorNames) {
  // Only the first two semicolons split the body, so the expression after the second may itself
  // contain ';'. Example: L"filelog;app.*;a == 1" gives typesEnd 7, the pattern L"app.*" and the
  // filter text L"a == 1".
  std::size_t typesEnd = body.find(L';');
  if (typesEnd == std::wstring::npos)
    throw std::runtime_error("cannot find collectorTypeList terminating ';'");
  std::size_t patternEnd = body.find(L';', typesEnd + 1);
  if (patternEnd == std::wstring::npos)
    throw std::runtime_error("cannot find sessionNamePattern terminating ';'");

  const std::wstring types = body.substr(0, typesEnd);
  // A blank type list leaves collectorTypes_ empty, which Matches reads as every collector.
  if (!Trim(types).empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = types.find(L',', start);
      std::wstring item =
          Trim(types.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
      bool last = comma == std::wstring::npos;
      // Only an empty item after the last comma is skipped, so L"filelog, " yields one type. The
      // empty middle item of L"filelog,,journaldlog" reaches the check and is rejected as ''. A
      // wholly blank list never gets here.
      if (!(last && item.empty() && start != 0)) {
        // Names are compared exactly, so L"Filelog" is rejected when the collector reports
        // L"filelog".
        if (collectorNames.count(item) == 0)
          throw std::runtime_error("'" + WideToUtf8(item) + "' is not a valid collector type");
        collectorTypes_.insert(item);
      }
      if (last) break;
      start = comma + 1;
    }
  }

  // The trimmed pattern is compiled here; an invalid pattern throws from the regex constructor and
  // aborts the whole ParseFilters call.
  sessionNamePattern_ = boost::wregex(Trim(body.substr(typesEnd + 1, patternEnd - typesEnd - 1)));

  const std::wstring filterText = body.substr(patternEnd + 1);
  std::size_t first = 0;
  while (first < filterText.size() && IsBlank(filterText[first])) ++first;
  // A blank expression leaves filter_ null, so the tuple restricts only by collector type and
  // session name.
  if (first == filterText.size()) return;
  ExprParseContext context(kFilterParseFlags);
  std::wistringstream input(filterText.substr(first));
  // The parse reads the rest of the body from its first non-blank character; a syntax error throws
  // out of the constructor.
  ExprNode::Ptr root = ExprParser::Parse(context, input);
  // Only a string-typed result is refused; any other result is judged per event by IsAccepting.
  if (root->IsString()) throw std::runtime_error("expected boolean type expression");
  filter_ = root;
}

bool DataController::FilterTuple::Matches(const std::wstring& collectorName,
                                          const std::wstring& sessionName) const {
  if (!collectorTypes_.empty() && collectorTypes_.count(collectorName) == 0) return false;
  // Only the part after the last dot is matched, and regex_match needs the whole part. With the
  // pattern L"app", L"x.y.app" matches, but L"app.x" (part L"x") does not.
  std::size_t dot = sessionName.rfind(L'.');
  const std::wstring part = dot == std::wstring::npos ? sessionName : sessionName.substr(dot + 1);
  return boost::regex_match(part, sessionNamePattern_);
}

// ---- EventSink

DataController::EventSink::EventSink(ExprNode::Ptr filter, EventQueue* queue, DbStorage* storage,
                                     EventStats* stats, PauseGate* gate)
    : filter_(std::move(filter)), queue_(queue), storage_(storage), stats_(stats), gate_(gate) {}

Value DataController::EventSink::EventContext::GetVariable(const UTF8String& name, bool& found) {
  found = true;
  Event::Attribute field = event_->GetAttribute(name);
  // A stored value wins, and a field with no position yields its content even when empty. Only a
  // positioned field without a value falls through and reads a span of the event text.
  if (!field.content.IsEmpty() || field.startPosition == Event::kNoPosition) return field.content;
  const UTF8String& text = event_->GetText();
  // A start equal to the text size passes and gives an empty span, because substr clamps the
  // length. Example: text "hello", start 1, length 3 gives "ell"; start 9 throws, and
  // IsEventAccepted turns that into a rejection.
  if (field.startPosition > text.size())
    throw std::out_of_range("Field " + name + " begins beyond the end of the event text");
  return Value(text.substr(field.startPosition, field.length));
}

Value DataController::EventSink::EventContext::GetIndexedVariable(std::int32_t, bool& found) {
  found = false;
  return Value();
}

bool DataController::EventSink::IsEventAccepted(const Event::Ptr& event) {
  // With no expression every event is accepted, without building a context.
  if (!filter_) return true;
  try {
    EventContext context(event);
    return IsAccepting(filter_->Evaluate(&context));
  } catch (const std::exception& e) {
    LOG_DEBG2(L"Filter expression evaluation throws exception: " << Utf8ToWide(e.what()));
    return false;
  }
}

bool DataController::EventSink::AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                                          const EventBookmark& bookmark) {
  // Accepted events are moved out of the caller's list, keeping their order, and the list is then
  // cleared.
  Event::List accepted;
  accepted.reserve(events.size());
  for (Event::Ptr& event : events) {
    if (IsEventAccepted(event)) accepted.push_back(std::move(event));
  }
  events.clear();
  // The bookmark goes with the accepted events even when the filter left none, so a batch that was
  // filtered out entirely still passes its position to the queue.
  if (queue_->AddEvents(accepted, key, bookmark)) return true;
  // Refused as a whole: the collector keeps its position and offers these again.
  events.assign(accepted.begin(), accepted.end());
  return false;
}

// The bookmark methods go straight to the destination's store, not through the queue.
void DataController::EventSink::StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) {
  storage_->StoreBookmark(key, bookmark);
}

EventBookmarkValue DataController::EventSink::GetBookmark(const EventBookmarkKey& key) const {
  return storage_->GetBookmark(key);
}

std::vector<EventBookmark> DataController::EventSink::GetBookmarks(const UTF8String& collectorId,
                                                                   const UTF8String& sectionId) const {
  return storage_->GetBookmarks(collectorId, sectionId);
}

void DataController::EventSink::RemoveBookmark(const EventBookmarkKey& key) { storage_->RemoveBookmark(key); }

void DataController::EventSink::RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) {
  storage_->RemoveBookmarks(bookmarks);
}

PauseGate* DataController::EventSink::GetPauseGate() { return gate_; }

EventStats* DataController::EventSink::GetEventStats() { return stats_; }

// ---- DataController

DataController::DataController(const std::string& dataDir, const std::wstring& serverName,
                               const std::shared_ptr<DbStorage>& storage,
                               const std::vector<boost::shared_ptr<EventCollectorFactory>>& factories,
                               const TransportFactory& transports)
    : serverName_(serverName),
      storage_(storage),
      stats_(std::make_shared<EventStats>(60000, 5000)),
      dataDir_(dataDir),
      transports_(transports) {
  // One collector per factory, in factory order; a throwing factory aborts the construction before
  // the queue exists.
  for (const auto& factory : factories) collectors_.push_back(factory->Create());
  // stats_ and pauseGate_ are declared before queue_, so both are built before the queue they are
  // passed to and are destroyed after it. AgentWindow sets the queue's in-memory window.
  queue_.reset(new EventQueue(storage_, stats_, &pauseGate_, AgentWindow()));
}

DataController::~DataController() {
  // Collectors stop first, so no session thread reaches a sink while the transport and then the
  // collectors are torn down; the queue goes afterwards with the remaining members.
  StopCollectors();
  transport_.reset();
  collectors_.clear();
}

std::wstring DataController::SectionName() const {
  // The unnamed destination uses section "server"; a destination named "n" uses "server|n", as the
  // log messages show.
  return serverName_.empty() ? std::wstring(L"server") : L"server|" + serverName_;
}

std::wstring DataController::Suffix() const {
  // Appended to log lines: the name "b" gives " for b.", and the unnamed destination adds nothing.
  return serverName_.empty() ? std::wstring() : L" for " + serverName_ + L".";
}

void DataController::StopCollectors() {
  for (const auto& collector : collectors_) collector->StopIfStarted();
}

// Alternates between expecting a '{...}' tuple and a ',' separator, skipping blanks between them.
// Example: L"{a;.*;} , {b;x;}" yields two tuples. A trailing comma just ends the loop, while a
// leading comma or two adjacent tuples throws. The valid collector types are the names of this
// destination's collectors.
DataController::FilterSet DataController::ParseFilters(const std::wstring& text) const {
  std::set<std::wstring> names;
  for (const auto& collector : collectors_) names.insert(collector->GetName());

  FilterSet result;
  bool expectTuple = true;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size()) break;
    if (expectTuple) {
      if (text[pos] != L'{') throw std::runtime_error("'{' expected");
      // The first '}' closes the tuple, so neither a pattern nor an expression inside it can
      // contain '}'.
      std::size_t close = text.find(L'}', pos + 1);
      if (close == std::wstring::npos) throw std::runtime_error("cannot find closing brace '}'");
      result.push_back(std::make_shared<const FilterTuple>(text.substr(pos + 1, close - pos - 1), names));
      pos = close + 1;
    } else {
      if (text[pos] != L',') throw std::runtime_error("',' expected as a filter tuples separator");
      ++pos;
    }
    expectTuple = !expectTuple;
  }
  return result;
}

void DataController::ConfigureFilters(const Config& config) {
  const std::wstring text = config.GetString(serverName_, kFilterParam);
  FilterSet parsed;
  try {
    parsed = ParseFilters(text);
  } catch (const std::exception& e) {
    // A text that fails after a filter was once in force leaves filters_ untouched. Before that,
    // filters_ is emptied, so CreateEventSink returns null for every session and nothing is
    // collected.
    if (filterInForce_) {
      LOG_ERROR(L"Cannot parse [" << SectionName() << L"].filter value, " << Utf8ToWide(e.what())
                                  << L". Ignoring the new 'filter' value and keeping the previous one.");
    } else {
      filters_.clear();
      LOG_ERROR(
          L"Cannot parse [" << SectionName() << L"].filter value, " << Utf8ToWide(e.what())
                            << L". No events are collected for this destination until it is corrected.");
    }
    return;
  }
  // A setting that parses to no tuples (blank text) falls back to kDefaultFilter, whose single
  // tuple matches every collector and session and has no expression. If even that fails, parsed
  // stays empty, no sink is created and the filter still counts as in force.
  if (parsed.empty()) {
    try {
      parsed = ParseFilters(kDefaultFilter);
    } catch (const std::exception& e) {
      LOG_ERROR(L"Internal error: " << Utf8ToWide(e.what()) << L". Cannot parse default 'filter' value: "
                                    << kDefaultFilter << L".");
    }
  }
  filters_ = std::move(parsed);
  filterInForce_ = true;
}

std::shared_ptr<EventCollector::EventSink> DataController::CreateEventSink(const std::wstring& collectorName,
                                                                           const std::wstring& sessionName) {
  // matched is kept apart from combined because a matching tuple without an expression must still
  // yield a sink. With L"{;.*;}, {filelog;.*;a == 1}", a filelog session gets "a == 1", while
  // journaldlog matches only the first tuple and gets a null filter that accepts every event.
  bool matched = false;
  ExprNode::Ptr combined;
  for (const auto& tuple : filters_) {
    if (!tuple->Matches(collectorName, sessionName)) continue;
    matched = true;
    const ExprNode::Ptr& filter = tuple->GetFilter();
    if (!filter) continue;
    // Expressions are ORed left to right in tuple order, giving ((f1 OR f2) OR f3).
    combined = combined ? std::make_shared<ExprLogOr>(combined, filter) : filter;
  }
  if (!matched) return nullptr;
  // The sink gets raw pointers to the destination's queue, store, stats and gate, all of which are
  // owned by this controller.
  return std::make_shared<EventSink>(combined, queue_.get(), storage_.get(), stats_.get(), &pauseGate_);
}

void DataController::Configure(const Config& config, const UpdateHandlerPtr& updateHandler,
                               bool forceNewTransport) {
  queue_->CheckStorageState();
  // Filters are set before the collectors are configured, because the sink factories handed to
  // them call CreateEventSink, which reads filters_.
  ConfigureFilters(config);

  // Every collector drops the bookmarks that the new config no longer uses before any collector is
  // reconfigured.
  for (const auto& collector : collectors_) collector->RemoveUnusedBookmarks(config, storage_.get());

  LOG_TRACE(L"Configuring collectors..." << Suffix());
  for (const auto& collector : collectors_) {
    const std::wstring name = collector->GetName();
    // The lambda captures this and a copy of the collector name; the controller stops its
    // collectors before it goes.
    SinkFactory sinkFactory = [this, name](const std::wstring& sessionName) {
      return CreateEventSink(name, sessionName);
    };
    collector->ConfigureAndStart(config, sinkFactory, queue_.get());
  }

  LOG_TRACE(L"Configuring transport..." << Suffix());
  if (transport_) {
    const std::string oldHost = transport_->GetHostname();
    std::wstring proto = config.GetString(serverName_, kProtoParam);
    // An unknown value means the server API transport (warned about when it is created), so that it is not
    // replaced on every pass.
    if (!IsKnownProto(proto)) proto = L"cfapi";
    // The transport is kept when no rebuild is forced, its type name equals the configured one and
    // it reports the same settings.
    if (!forceNewTransport && proto == transport_->GetName() && transport_->IsSameConfig(config, serverName_))
      return;
    // The old transport stops before its replacement is created, so two never read the queue at
    // once.
    transport_->Stop();
    transport_.reset();
    CreateTransport(config, updateHandler);
    // Stats reset only when the hostname changed; a forced rebuild, or a protocol switch to the
    // same host, keeps the counts.
    if (transport_->GetHostname() != oldHost) {
      stats_->Reset();
      LOG_TRACE(L"Server changed. Resetting all stats..." << Suffix());
    }
    LOG_TRACE(L"Restarting transport..." << Suffix());
    transport_->Start(queue_.get());
    return;
  }
  // First pass: no transport exists yet.
  CreateTransport(config, updateHandler);
  LOG_TRACE(L"Starting transport..." << Suffix());
  transport_->Start(queue_.get());
}

void DataController::CreateTransport(const Config& config, const UpdateHandlerPtr& updateHandler) {
  std::wstring proto = config.GetString(serverName_, kProtoParam);
  if (!IsKnownProto(proto)) {
    LOG_WARNG(L"Config [" << SectionName() << L"].proto has unknown value: " << proto);
    proto = L"cfapi";
  }
  LOG_TRACE(L"Creating " << proto << L" transport");
  TransportParams params;
  params.stats = stats_;
  // Certificates are looked up in a "cert" subdirectory of the data directory.
  params.certDir = (boost::filesystem::path(dataDir_) / "cert").string();
  // Only the unnamed destination is marked as the main one.
  params.mainDestination = serverName_.empty();
  // Only the cfapi transport receives the update handler.
  if (proto == L"cfapi") params.updateHandler = updateHandler;
  transport_ = transports_.Create(proto, params);
  transport_->Configure(config, serverName_);
}

void DataController::Stop() {
  LOG_TRACE(L"Stopping collectors..." << Suffix());
  // Collectors stop before the transport, so no new events are enqueued while it shuts down.
  StopCollectors();
  LOG_TRACE(L"All collectors stopped. Stopping transport..." << Suffix());
  // A transport that was never created, or is already gone, is skipped, so Stop can be called
  // again.
  if (transport_) {
    transport_->Stop();
    transport_.reset();
  }
  LOG_TRACE(L"Transport stopped." << Suffix());
}

bool DataController::IsCollectionPaused() const { return pauseGate_.IsPaused(); }

std::wstring DataController::GetCollectionState() const {
  return IsCollectionPaused() ? L"Throttled" : L"Collecting";
}

std::wstring DataController::GetConnectionInfo() const {
  return transport_ ? transport_->GetConnectionInfo() : std::wstring();
}

std::wstring DataController::GetStatsText() {
  boost::posix_time::ptime start;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  double rate = 0;
  stats_->GetStats(start, sent, dropped, rate);
  // Observed is shown as collected + dropped; e.g. 150 collected and 10 dropped show 160.
  const std::uint64_t collected = stats_->collected.load();
  std::wstring connection = GetConnectionInfo();
  // An empty connection text (no transport) is shown as "no connection".
  if (connection.empty()) connection = L"no connection";

  // std::fixed with precision 2 prints a zero rate as "0.00".
  std::wostringstream out;
  out << L"    Observed Events : " << Thousands(collected + dropped)
      << L"\t (total events seen for all log sources since Agent started or changed server)" << std::endl
      << L"    Collected Events: " << Thousands(collected) << L"\t (=Observed-Dropped)" << std::endl
      << L"    Sent Events     : " << Thousands(sent) << L"\t (delivered to destination server)" << std::endl
      << L"    Dropped Events  : " << Thousands(dropped)
      << L"\t (dropped due to local storage overflow or rejected by the server)" << std::endl
      << L"    Collection State: " << GetCollectionState() << std::endl
      << L"    Sending Rate    : " << std::fixed << std::setprecision(2) << rate
      << L" EPS (average for last minute)" << std::endl
      << L"    Connection      : " << connection << std::endl
      << L"    DB File Size    : " << Thousands(static_cast<std::uint64_t>(storage_->GetDbSize()))
      << L" bytes" << std::endl;
  return out.str();
}
