/*
 * Implements a client for a server API over libcurl that sends event batches for ingestion,
 * reports agent status, asks for update info and downloads files. Every request goes through
 * RequestMethod, which moves the shared connection state to Sending, sets up SSL verification when
 * needed, runs the request on engine_, records any deprecation headers and returns the state to
 * Ready to send. Curl failures go to HandleCurlException, which either keeps the connection or
 * disconnects. Ingest sorts each reply into an outcome: delivered, dropped, refused (split into
 * smaller batches), not the API's answer, or paused. It reports these through its output
 * arguments, refused_, not_from_api_ and a failure count kept across calls. State changes are
 * announced through the on_state_ callback.
 */
#include "common/cfapi/curl_connection.h"

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/core/event_forms.h"
#include "common/utils/feature_flags.h"
#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"
#include "common/utils/posix/host_name.h"
#include "common/utils/posix/os_info.h"
#include "common/utils/text_conv.h"

namespace {

// Indexed directly by State value in StateName, so the order must match the enum from
// kDisconnected to kVerifyingServerCertificate.
const char* const kStateNames[] = {"Disconnected", "Connecting", "Ready to send", "Sending",
                                   "Verifying server certificate"};
// Cap on how many body bytes are quoted in log messages and in Ingest's reply_text.
constexpr std::size_t kReplyTextBytes = 256;
// The check in CountFailedAttempt is ++count <= 3, so the fourth consecutive non-ok reply is the
// one that acts.
constexpr std::int32_t kMaxFailedAttempts = 3;
// Used when Retry-After is absent, non-numeric, zero or negative.
constexpr std::int64_t kDefaultRetryAfterSeconds = 30;
// A server asking for a longer pause gets this one: ingestion is never held up for longer on its word.
constexpr std::int64_t kMaxRetryAfterSeconds = 3600;

// The leading decimal number of a 503's Retry-After header, as atol reads it (anything else, and 0, gives
// the default), capped at kMaxRetryAfterSeconds; capped is set when the server asked for more.
std::int64_t RetryAfterSeconds(const char* header, bool& capped) {
  capped = false;
  if (header == nullptr) return kDefaultRetryAfterSeconds;
  // strtoll sets errno only on overflow, so a stale value left from earlier calls must be cleared
  // first.
  errno = 0;
  // Leading whitespace is skipped and parsing stops at the first non-digit, so "120abc" gives 120
  // and "abc" gives 0.
  const long long seconds = std::strtoll(header, nullptr, 10);
  // A positive overflow is a huge request and is capped; a negative overflow yields a negative
  // value and falls to the default below.
  if (errno == ERANGE && seconds > 0) {
    capped = true;
    return kMaxRetryAfterSeconds;
  }
  // Examples: "120" gives 120, "0" gives 30, "7200" gives 3600 with capped set.
  if (seconds <= 0) return kDefaultRetryAfterSeconds;
  if (seconds > kMaxRetryAfterSeconds) {
    capped = true;
    return kMaxRetryAfterSeconds;
  }
  return seconds;
}

// Function-local statics, so each counter is built on first use.
TimeCounter& RequestCounter() {
  static TimeCounter counter("CurlConnection::RequestMethod", true);
  return counter;
}
TimeCounter& IngestCounter() {
  static TimeCounter counter("CFAPI Ingestion Request");
  return counter;
}
TimeCounter& StatusCounter() {
  static TimeCounter counter("CFAPI Status Request");
  return counter;
}
TimeCounter& UpdateInfoCounter() {
  static TimeCounter counter("CFAPI UpdateInfo Request");
  return counter;
}
TimeCounter& DownloadCounter() {
  static TimeCounter counter("CFAPI Download Request");
  return counter;
}

// The first bytes of the reply body, for messages.
std::string ReplyText(const CurlResponse& response) {
  if (response.GetBody() == nullptr) return std::string();
  // The min keeps the copy inside the body; a 1000-byte body yields its first 256 bytes.
  return std::string(response.GetBody(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                             response.GetBodySize(), kReplyTextBytes)));
}

std::string WholeBody(const CurlResponse& response) {
  if (response.GetBody() == nullptr) return std::string();
  return std::string(response.GetBody(), static_cast<std::size_t>(response.GetBodySize()));
}

// Callers check this before ParseBody, which reads the body pointer without a null test.
bool HasBody(const CurlResponse& response) {
  return response.GetBody() != nullptr && response.GetBodySize() > 0;
}

// Parses the body; false when it is not JSON.
bool ParseBody(const CurlResponse& response, rapidjson::Document& document) {
  // Parsing with an explicit length means the body need not be null-terminated.
  document.Parse(response.GetBody(), static_cast<std::size_t>(response.GetBodySize()));
  return !document.HasParseError();
}

// An absent member, a non-string value and a non-object all give an empty string, so callers
// cannot tell them from an empty value.
std::string GetJsonString(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return std::string();
  auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return std::string();
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

// Accepts a JSON integer or a numeric string. For example, "12" gives 12, while "12a" makes
// lexical_cast throw. A missing or other-typed member throws runtime_error. Either exception
// reaches GetUpdateInfo's std::exception handler.
std::int32_t GetJsonInt(const rapidjson::Value& object, const char* name) {
  auto member = object.FindMember(name);
  if (member == object.MemberEnd()) throw std::runtime_error(std::string("'") + name + " is missed.");
  const rapidjson::Value& value = member->value;
  if (value.IsInt()) return value.GetInt();
  if (value.IsString()) {
    return boost::lexical_cast<std::int32_t>(std::string(value.GetString(), value.GetStringLength()));
  }
  throw std::runtime_error(std::string("'") + name + " must be numeric.");
}

// Returns false when the layout is wrong or a name is empty, and throws when a version number is
// missing or malformed. In both cases info may already be partly filled.
bool ReadUpdateInfo(const rapidjson::Value& document, UpdateInfo& info) {
  if (!document.IsObject()) return false;
  auto version_info = document.FindMember("versionInfo");
  if (version_info == document.MemberEnd() || !version_info->value.IsObject()) return false;
  const rapidjson::Value& version = version_info->value;
  info.verMajor = GetJsonInt(version, "verMajor");
  info.verMinor = GetJsonInt(version, "verMinor");
  info.verRevision = GetJsonInt(version, "verRevision");
  info.verBuildNumber = GetJsonInt(version, "verBuildNumber");
  info.fileName = GetJsonString(version, "fileName");
  if (info.fileName.empty()) return false;
  info.downloadPath = GetJsonString(document, "downloadPath");
  return !info.downloadPath.empty();
}

std::string Escape(const std::string& text) {
  // Percent-encodes the text for a query string. The result is copied before curl_free releases
  // the buffer curl allocated.
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw std::runtime_error("Cannot escape a query value");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::string ToLower(std::string text) {
  // The unsigned char cast keeps bytes above 127 out of tolower's negative-argument range.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const char* CurlConnection::StateName(int state) {
  // Values outside the enum give a marker string rather than indexing past the table.
  if (state < kDisconnected || state > kVerifyingServerCertificate) return "INCORRECT STATE VALUE!";
  return kStateNames[state];
}

CurlConnection::CurlConnection(const ConnectionOptions& options, AgentIdProvider agent_id,
                               StateCallback on_state, IngestCallback on_ingested,
                               const std::string& cert_dir, SSLVerifyContext::RejectCallback reject_callback,
                               CFApiTiming timing)
    : agent_id_(std::move(agent_id)),
      on_state_(std::move(on_state)),
      on_ingested_(std::move(on_ingested)),
      options_(options),
      cert_dir_(cert_dir),
      reject_callback_(std::move(reject_callback)),
      timing_(timing) {
  std::string host = options_.host_name;
  if (IsIPv6Address(host) && (host.empty() || host[0] != '[')) host = "[" + host + "]";
  base_url_ =
      std::string(options_.ssl ? "https" : "http") + "://" + host + ":" + std::to_string(options_.port);

  char version[64];
  std::snprintf(version, sizeof(version), "%d.%d.%d.%s", kVersionMajor, kVersionMinor, kVersionRevision,
                GetBuildNumberString().c_str());
  version_ = version;
  engine_.SetUserAgent(std::string("User-Agent: ") + "qn-agent-" + version_ + " " + "Beta");
  engine_.SetCompress(options_.compress);
  // The integer division drops sub-second milliseconds before scaling by timing_.secondMs; for
  // example, 5000 ms with secondMs 1000 gives 5000.
  engine_.SetStopTimeout(CurlData::kStopTimeoutMs / 1000 * timing_.secondMs);

  os_description_ = OsDescription();
  os_version_ = WideToUtf8(GetOsVersion());
  // Any architecture name containing "64" counts as 64-bit; every other name counts as 32-bit.
  os_bitness_ = GetMachineArchitecture().find(L"64") != std::wstring::npos ? 64 : 32;
}

// Aborts an in-flight request and cleans up the engine before destruction.
CurlConnection::~CurlConnection() { Disconnect(); }

void CurlConnection::Cleanup() { engine_.Cleanup(); }

void CurlConnection::SetState(State state) {
  // The callback and log fire only on real transitions, so repeated SetState calls with the same
  // value are silent.
  if (state_.load() == state) return;
  state_.store(state);
  if (on_state_) on_state_(state);
  LOG_DEBG2(L"CurlConnection state has been changed..." << StateName(state));
}

void CurlConnection::Disconnect() {
  // Only a request in progress needs aborting; in other states cleanup alone is enough.
  if (state_.load() == kSending) engine_.Abort();
  Cleanup();
  SetState(kDisconnected);
}

void CurlConnection::SetupSSL() {
  // Ready to send is reached again only when RequestMethod finishes.
  SetState(kVerifyingServerCertificate);
  engine_.CreateSSLVerify(options_, cert_dir_, reject_callback_);
}

std::string CurlConnection::MakeUrl(const std::string& path) const {
  // The agent id is fetched anew on each call and appended straight after the path, so paths end
  // in "/".
  return base_url_ + path + WideToUtf8(agent_id_());
}

void CurlConnection::RequestMethod(CurlData::CurlMethod method, const std::string& url,
                                   const std::string& body, CurlResponse* response, bool interruptible) {
  TimeCounter::ScopedTimer timer(RequestCounter());
  // Captured before SetState(kSending), because the SSL decision below depends on whether the
  // connection was already ready.
  const State previous = state_.load();
  SetState(kSending);
  engine_.Prepare(method);
  LOG_DEBUG(CurlData::MethodName(method) << " " << url.c_str());
  // Verification is set up on the first request, after any Disconnect (which cleans the engine),
  // or whenever the engine lacks a verify context.
  if (options_.ssl && (previous != kReadyToSend || !engine_.HasSSLVerify())) SetupSSL();
  // If this throws, the deprecation check and the return to Ready to send are skipped; the
  // caller's handlers choose the next state.
  engine_.PerformRequest(url, body, response, interruptible);

  // Once a Warning text has been stored, headers are no longer checked. Without a Warning header
  // the check repeats on each request, while deprecated_ stays true. The status value is compared
  // case-insensitively.
  if (response != nullptr && deprecation_text_.empty()) {
    const char* api_status = response->GetHeader("Dravik-QN-API-Status");
    if (api_status != nullptr && ToLower(api_status) == "deprecated") {
      deprecated_ = true;
      const char* warning = response->GetHeader("Warning");
      if (warning != nullptr) deprecation_text_ = warning;
      if (Logger::IsEnabled(Logger::kDebug)) {
        std::string text = std::string("Deprecated API call: ") + CurlData::MethodName(method) + " " + url;
        if (!deprecation_text_.empty()) text += " ; Warning: " + deprecation_text_;
        LOG_DEBUG(Logger::Escaped(text));
      }
    }
  }
  SetState(kReadyToSend);
}

void CurlConnection::HandleCurlException(const CurlException& e, const char* action) {
  // An empty reply keeps the connection usable. A curl error with no transport error is only
  // traced, and other errors are logged as errors; both of these disconnect.
  if (e.GetCode() == CURLE_GOT_NOTHING) {
    LOG_WARNG(L"Received empty response while trying to " << action << L" '" << options_.host_name.c_str()
                                                          << L"': " << e.what());
    SetState(kReadyToSend);
  } else if (e.GetTransportError() == 0) {
    LOG_TRACE(action << L": " << e.what());
    Disconnect();
  } else {
    LOG_ERROR(L"Transport error while trying to " << action << L" '" << options_.host_name.c_str() << L"': "
                                                  << e.what());
    Disconnect();
  }
}

// status is written only when the request completes; on failure it keeps its old value and the
// state becomes Ready to send or Disconnected.
void CurlConnection::Connect(std::string& /*error*/, std::int64_t& status) {
  try {
    CurlResponse response;
    RequestMethod(CurlData::kConnect, base_url_, std::string(), &response, true);
    status = response.GetStatusCode();
  } catch (const CurlException& e) {
    HandleCurlException(e, "connect to");
  } catch (const std::exception& e) {
    LOG_ERROR(L"Connect error:" << e.what() << L" while trying connect to '" << options_.host_name.c_str()
                                << L"'.");
    Disconnect();
  }
}

// Summarises status, content type and the start of the body of a reply that Ingest could not read
// as JSON.
void CurlConnection::ReportNotFromApi(const CurlResponse& response) const {
  const char* content_type = response.GetHeader("Content-Type");
  std::wostringstream what;
  what << L"HTTP " << response.GetStatusCode() << L", Content-Type: "
       << (content_type != nullptr ? Logger::Escaped(std::string(content_type)) : std::wstring(L"none"));
  if (HasBody(response)) {
    what << L", " << response.GetBodySize() << L" bytes): " << Logger::Escaped(ReplyText(response));
  } else {
    what << L", empty body)";
  }
  LOG_ERROR_RL(L"Ingest request to " << options_.host_name.c_str()
                                     << L" received a reply that is not the server API's (" << what.str()
                                     << L". The batch is kept and sent again.");
}

// failed_attempts_ spans Ingest calls and is reset on success. Calls 1 to 3 return at once. On the
// fourth, a batch of several events is marked refused so it can be split, while a single event is
// reported with 0 ingested and dropped.
void CurlConnection::CountFailedAttempt(std::int64_t last_id, std::int64_t count, bool& dropped) {
  if (++failed_attempts_ <= kMaxFailedAttempts) return;
  failed_attempts_ = 0;
  if (state_.load() != kDisconnected) Disconnect();
  if (count > 1) {
    refused_ = true;
    return;
  }
  if (on_ingested_) on_ingested_(last_id, count, 0);
  dropped = true;
}

bool CurlConnection::Ingest(std::int64_t last_id, std::int64_t count, const std::string& body,
                            std::int64_t& send_pause, std::int64_t& code, std::string& reply_text,
                            bool& dropped) {
  // Every output and per-call flag is reset first, so values from the previous call never leak
  // into this one.
  dropped = false;
  send_pause = 0;
  code = 0;
  not_from_api_ = false;
  refused_ = false;
  TimeCounter::ScopedTimer timer(IngestCounter());
  const std::string& host = options_.host_name;
  try {
    CurlResponse response;
    // Unlike the other requests, ingestion is not interruptible.
    RequestMethod(CurlData::kPost, MakeUrl("/api/v1/messages/ingest/"), body, &response, false);
    code = response.GetStatusCode();
    if (code == 200) {
      LOG_DEBUG(L"Ingest received response: 200 OK");
      rapidjson::Document document;
      if (!HasBody(response) || !ParseBody(response, document)) {
        // Not the API's answer: it says nothing about the batch, which is kept. Closing the connection
        // makes the next attempt wait, as after a server error.
        not_from_api_ = true;
        ReportNotFromApi(response);
        Disconnect();
        return false;
      }
      // A readable 200 whose status is not "ok" counts toward the failure limit.
      if (GetJsonString(document, "status") != "ok") {
        LOG_TRACE_RL(L"Ingest error status: " << Logger::Escaped(GetJsonString(document, "status"))
                                              << L" Message:"
                                              << Logger::Escaped(GetJsonString(document, "message")));
      } else {
        // When the server omits "ingested" or sends a non-integer, the whole batch is taken as
        // ingested.
        std::int64_t ingested = count;
        auto member = document.FindMember("ingested");
        if (member != document.MemberEnd() && member->value.IsInt()) {
          ingested = member->value.GetInt();
          LOG_DEBUG(L"Ingested: " << ingested);
        }
        if (on_ingested_) on_ingested_(last_id, count, ingested);
        failed_attempts_ = 0;
        return true;
      }
      CountFailedAttempt(last_id, count, dropped);
      return false;
    }
    // reply_text is filled for every reply other than 200.
    reply_text = ReplyText(response);
    // A 400 does not touch the failure count. A batch of several events is refused for splitting;
    // a single event is dropped and reported with 0 ingested.
    if (code == 400) {
      if (count > 1) {
        LOG_WARNG_RL(L"Ingest response code: 400 BAD REQUEST from "
                     << host.c_str() << L". " << Logger::Escaped(reply_text) << L". Sending its " << count
                     << L" events again in smaller batches.");
        refused_ = true;
        return false;
      }
      LOG_WARNG_RL(L"Ingest response code: 400 BAD REQUEST from "
                   << host.c_str() << L". " << Logger::Escaped(reply_text) << L". Dropping events.");
      if (on_ingested_) on_ingested_(last_id, count, 0);
      dropped = true;
      return false;
    }
    // A 413 is only logged: the connection stays open and send_pause stays 0.
    if (code == 413) {
      LOG_WARNG_RL(L"Ingest response code: 413 REQUEST ENTITY TOO LARGE from " << host.c_str() << L". ");
    } else if (code == 503) {
      LOG_TRACE_RL(L"Ingest response code: 503 SERVICE_UNAVAILABLE from " << host.c_str());
      bool capped = false;
      const std::int64_t seconds = RetryAfterSeconds(response.GetHeader("Retry-After"), capped);
      if (capped) {
        LOG_WARNG_RL(L"The Retry-After of the 503 reply from "
                     << host.c_str() << L" exceeds " << kMaxRetryAfterSeconds << L" seconds; pausing for "
                     << kMaxRetryAfterSeconds << L" seconds.");
      }
      // Converted to the timing's milliseconds; for example, Retry-After "120" with secondMs 1000
      // pauses 120000.
      send_pause = seconds * timing_.secondMs;
    } else {
      LOG_ERROR_RL(L"Unexpected response code: " << code << L" from " << host.c_str() << L". ");
      Disconnect();
    }
    return false;
  } catch (const CurlException& e) {
    // A network failure says nothing about the batch: it is sent again and never given up for it.
    HandleCurlException(e, "ingest to");
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"Ingest error: " << e.what());
    Disconnect();
  }
  return false;
}

bool CurlConnection::PostStatus(const AgentStatus& status, StatusReply& reply) {
  const std::string& host = options_.host_name;
  try {
    // The local IP is read before the request so it can be included in the report.
    const std::string ip = engine_.GetLocalIp();
    rapidjson::Document document;
    document.SetObject();
    AddJsonMember(document, document, "stats_as_of", Value(status.statsTime));
    AddJsonMember(document, document, "sent_events", Value(status.sentEvents));
    AddJsonMember(document, document, "dropped_events", Value(status.droppedEvents));
    AddJsonMember(document, document, "event_rate", Value(status.eventRate));
    AddJsonMember(document, document, "os", Value(os_description_));
    AddJsonMember(document, document, "version", Value(version_));
    AddJsonMember(document, document, "ip", Value(ip));
    AddJsonMember(document, document, "fqdn", Value(GetFQDN()));
    // config_hash is sent only on request, and packageType only when it is also non-empty.
    if (status.includeConfig) {
      AddJsonMember(document, document, "config_hash", Value(status.configHash));
      if (!status.packageType.empty())
        AddJsonMember(document, document, "packageType", Value(status.packageType));
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    const std::string json(buffer.GetString(), buffer.GetSize());
    LOG_DEBUG(L"Stats data for " << host.c_str() << L" : " << Utf8ToWide(json));

    // Timed from here, so building the JSON is not counted.
    TimeCounter::ScopedTimer timer(StatusCounter());
    CurlResponse response;
    RequestMethod(CurlData::kPut, MakeUrl("/api/v1/agent/status/"), json, &response, true);
    const std::int64_t code = response.GetStatusCode();
    // Any code of 400 or above fails; lower codes, including 3xx, go on to body parsing.
    if (code >= 400) {
      LOG_WARNG(L"Status response code from " << host.c_str() << L" : " << code << L" "
                                              << Logger::Escaped(ReplyText(response)));
      return false;
    }
    LOG_DEBUG(L"Status response code: " << code);
    if (!HasBody(response)) {
      LOG_ERROR(L"Status empty response received from " << host.c_str());
      return false;
    }
    rapidjson::Document reply_document;
    if (!ParseBody(response, reply_document)) {
      LOG_ERROR(L"Status report to '" << host.c_str() << L"' received unexpected response: "
                                      << Logger::Escaped(WholeBody(response)));
      return false;
    }
    // Missing fields become empty. newAgentId is set only for hint "reuid", and forced only for
    // the string "true"; a JSON boolean true reads as false.
    reply.newAgentId = GetJsonString(reply_document, "hint") == "reuid";
    reply.availableVersion = GetJsonString(reply_document, "availableVersion");
    reply.forced = GetJsonString(reply_document, "forced") == "true";
    reply.configHash = GetJsonString(reply_document, "config_hash");
    reply.config = GetJsonString(reply_document, "config");
    return true;
  } catch (const CurlException& e) {
    HandleCurlException(e, "report status to");
  } catch (const std::exception& e) {
    LOG_ERROR(L"ReportStatus error: " << e.what());
  }
  return false;
}

bool CurlConnection::GetUpdateInfo(const std::string& package_type, const std::string& version,
                                   UpdateInfo& info) {
  try {
    // The OS description and version are percent-encoded; the version parameter is added only when
    // given.
    std::string url = base_url_ + "/api/v1/agent/packages/info/" + package_type +
                      "?os=" + Escape(os_description_) + "&osVersion=" + Escape(os_version_) +
                      "&osBitness=" + std::to_string(os_bitness_);
    if (!version.empty()) url += "&version=" + version;
    TimeCounter::ScopedTimer timer(UpdateInfoCounter());
    CurlResponse response;
    RequestMethod(CurlData::kGet, url, std::string(), &response, true);
    const std::int64_t code = response.GetStatusCode();
    // A 200 that cannot be read is logged as unexpected and then again with its code below.
    if (code == 200 && HasBody(response)) {
      LOG_DEBUG(L"UpdateInfo response code: 200 OK");
      rapidjson::Document document;
      if (ParseBody(response, document) && ReadUpdateInfo(document, info)) return true;
      LOG_ERROR_RL(L"UpdateInfo received unexpected response: " << Logger::Escaped(WholeBody(response)));
    }
    LOG_WARNG_RL(L"UpdateInfo response code: " << code << L". " << Logger::Escaped(ReplyText(response)));
  } catch (const CurlException& e) {
    HandleCurlException(e, "get UpdateInfo from");
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"UpdateInfo error: " << e.what());
  }
  return false;
}

void CurlConnection::CheckFreeSpace(const std::string& directory, std::uint64_t needed) {
  boost::system::error_code error;
  boost::filesystem::space_info space = boost::filesystem::space(directory, error);
  // An error or an all-ones free value means the size is unknown; it is treated as enough and the
  // download goes ahead.
  if (error || space.free == static_cast<boost::uintmax_t>(-1)) {
    LOG_WARNG(L"Cannot retrive disk free space. Assuming that there is more than " << needed
                                                                                   << L" bytes available");
    return;
  }
  if (space.free >= needed) return;
  // Thrown as runtime_error, which DownloadFile's std::exception handler logs before returning
  // false.
  throw std::runtime_error("Only " + std::to_string(space.free) +
                           " bytes free space is available. Aborting the download.");
}

bool CurlConnection::DownloadFile(const std::string& download_path, const std::string& target_dir,
                                  const std::string& file_name, DownloadResponse& response) {
  if (file_name.empty()) {
    LOG_ERROR(L"CurlConnection::DownloadFile - download filename is required.");
    return false;
  }
  // Zeroed so a failure before any reply reports status 0.
  response.statusCode = 0;
  try {
    // Requires room for the size limit, not for the actual file size.
    CheckFreeSpace(target_dir, kDownloadSizeLimit);
    TimeCounter::ScopedTimer timer(DownloadCounter());
    std::int64_t code = 0;
    {
      // The inner block ends this object's lifetime before the code is examined, so the file is
      // not held open while returning.
      CurlDownloadResponse download(target_dir, file_name, kDownloadSizeLimit);
      RequestMethod(CurlData::kGet, base_url_ + download_path, std::string(), &download, true);
      code = download.GetStatusCode();
      response.statusCode = code;
      // The path and headers are copied whatever the code is, so callers see them on failure too.
      response.filePath = download.GetFilePath();
      response.headers = download.GetHeaders();
    }
    if (code == 200) {
      LOG_DEBUG(L"Download response code: 200 OK");
      return true;
    }
    LOG_WARNG_RL(L"Download response code: " << code << L". ");
  } catch (const CurlException& e) {
    HandleCurlException(e, "download from");
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"Download error: " << e.what());
  }
  return false;
}
