// DFindHSM: HSMs announced on the local network over SLP.
#include "discovery/discovery.h"

#include <cstring>
#include <mutex>
#include <string>

#include "export_helpers.h"
#include "lifecycle.h"
#include "log.h"
#include "seams.h"

namespace qelvo {
namespace {

constexpr const char *kFennikName = "$fennik";
// Longest service part the callback looks at; the rest of a longer one is dropped before it is
// split into model and name.
constexpr size_t kServicePartMax = 255;

// Guards the hooks and the port together, so that an SLP open never pairs the hooks of one setting
// with the port of another.
std::mutex g_hooks_mutex;
slp::Hooks g_test_hooks;
uint16_t g_test_mc_port = 0;

// Hands out a copy, so the lock is held only while copying and not during network work. Empty
// clock and resolver members are then filled with the library's own seams.
slp::Hooks CurrentHooks(uint16_t *mc_port) {
  slp::Hooks h;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    h = g_test_hooks;
    *mc_port = g_test_mc_port;
  }
  if (!h.now_ms) h.now_ms = [] { return seams::NowMs(); };
  if (!h.resolve) h.resolve = seams::Resolve;
  return h;
}

// Opens an SLP handle with the HSM_SLP_* settings. Returns the SLP code; `problem` says what was wrong.
slp::Error OpenSlp(slp::Handle **h, std::string *problem) {
  uint16_t mc_port;
  const slp::Hooks hooks = CurrentHooks(&mc_port);
  slp::Config config;
  slp::Error rc = slp::ReadConfig(slp::EnvFn{}, hooks, &config, problem);
  if (rc != slp::kOk) return rc;
  // The override comes after ReadConfig, which fills the configuration, and before the handle is
  // opened with it. Zero keeps the configured port.
  if (mc_port != 0) config.multicast_port = mc_port;
  return slp::OpenWithConfig("en", config, hooks, h);
}

// Copies at most `max` characters of `src` (length `n`) into `dst` and terminates it.
void CopyCut(char *dst, size_t max, const char *src, size_t n) {
  // dst needs max + 1 bytes, since the terminator is written after the text. Callers therefore
  // pass the field's size less one.
  if (n > max) n = max;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Null means not open. SlpOpen and SlpClose change it without a lock, so their calls must not
// overlap.
slp::Handle *g_library_handle = nullptr;

}  // namespace

// The filter bits depend on the service type: type 2 is judged by name, type 1 by model. Any other
// type is admitted only through QX_FIND_FILTER_TYPE_ALL.
bool SlpFilterAdmits(uint32_t service_type, uint32_t filter, const char *model, const char *name) {
  if (filter & QX_FIND_FILTER_TYPE_ALL) return true;
  if (service_type == 2) {
    const bool fennik = strcmp(name, kFennikName) == 0;
    // The two bits are complements, so a filter of 0x40000001 admits every server of type 2.
    return ((filter & 0x1) && fennik) || ((filter & 0x40000000u) && !fennik);
  }
  if (service_type == 1) {
    struct Test {
      uint32_t bit;
      const char *model;
      bool equal;
    };
    static const Test kTests[] = {{0x1, "QRN", true},      {0x40000000u, "QRN", false}, {0x2, "QWB", false},
                                  {0x4, "QKV", false},     {0x8, "gzT", false},         {0x10, "ZHSM", false}};
    for (const Test &t : kTests) {
      // A row admits when its bit is set and the comparison comes out as its equal field says. For
      // model "QRN", bit 0x1 admits, while bit 0x40000000 does not, because that row wants a
      // different model. One admitting row is enough.
      if ((filter & t.bit) && (strcmp(model, t.model) == 0) == t.equal) return true;
    }
  }
  return false;
}

// Called for each URL found and once more at the end; the return value tells the search whether to
// go on. A bad URL or a full list is noted in last_code and the search continues, while an SLP
// error stops it.
bool HSMSLPListCallback(slp::Handle *slp, const char *srvurl, uint16_t lifetime, slp::Error errcode,
                        void *cookie) {
  QLOG_ENTRY(nullptr, "slp: %p srvurl: %s lifetime: %d errcode: %d cookie:%p", static_cast<void *>(slp),
             srvurl ? srvurl : "NULL", static_cast<int>(lifetime), static_cast<int>(errcode), cookie);
  auto *st = static_cast<SlpSearchState *>(cookie);
  bool go_on = true;
  if (errcode == slp::kLastCall) {
    go_on = false;
  } else if (errcode != slp::kOk) {
    QLOG_ERROR(nullptr, "Callback caller function failed.", D_SLP_INTERNAL_ERROR, "slp_error=%d",
               static_cast<int>(errcode));
    go_on = false;
  } else {
    slp::SrvUrl url;
    if (srvurl == nullptr || !slp::ParseSrvUrl(srvurl, &url)) {
      st->last_code = D_SLP_PARSE_ERROR;
      QLOG_ERROR(nullptr, "Failed to parse HSM(SLP) server info.", D_SLP_PARSE_ERROR, "slp_error=%d",
                 static_cast<int>(slp::kParseError));
    } else if (st->count >= st->capacity) {
      // The capacity test stands before the filter, so once the list is full any further URL that
      // parses sets this code, even one the filter would refuse.
      st->last_code = D_SLP_TOO_MANY_SERVERS_ERROR;
      QLOG_ERROR(nullptr, "Failed to recover server list. Too many servers.", D_SLP_TOO_MANY_SERVERS_ERROR,
                 "slp_server_list_max=%d slp_server_list_count=%d", static_cast<int>(st->capacity),
                 static_cast<int>(st->count));
    } else {
      // last_code describes the latest URL only: a good one clears an earlier error.
      // GetOnlineSLPHSM logs it and does not fail because of it.
      st->last_code = 0;
      std::string part = url.part.substr(0, kServicePartMax);
      // The part before the first slash is the model, the rest the name: "QRN/abc" gives "QRN" and
      // "abc". Without a slash the model is empty and the whole text is the name.
      const size_t slash = part.find('/');
      const std::string model = slash == std::string::npos ? std::string() : part.substr(0, slash);
      const std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
      if (SlpFilterAdmits(st->service_type, st->filter, model.c_str(), name.c_str())) {
        // The count moves only for admitted servers, so the kept records stay contiguous.
        HSM_SERVER_INFO &rec = st->servers[st->count++];
        rec.port = url.port;
        CopyCut(rec.address, sizeof rec.address - 1, url.host.data(), url.host.size());
        CopyCut(rec.name, sizeof rec.name - 1, name.data(), name.size());
        CopyCut(rec.model, sizeof rec.model - 1, model.data(), model.size());
      }
    }
  }
  LogWithSession(kLogDebug, __func__, __FILE_NAME__, __LINE__, nullptr, nullptr, kPosExit, 0, false,
                 "slp_return=%d", go_on ? 1 : 0);
  return go_on;
}

// Checks the arguments, collects servers in a stack array through the callback, and copies the
// kept ones into a block for the caller. Finding none is a success with a null list and a count of
// 0. Arguments refused by the checks leave both outputs untouched.
int32_t GetOnlineSLPHSM(uint32_t service_type, uint32_t filter, HSM_SERVER_INFO **out, uint32_t *count) {
  QLOG_ENTRY(nullptr, "service_type=%u filter=%u out_data_ptr=%p OutDataCount: %p", service_type, filter,
             static_cast<void *>(out), static_cast<void *>(count));
  int32_t rv = D_SUCCESS;
  // Every return goes through this helper so that the exit line is written with the final code.
  auto done = [&](int32_t code) {
    rv = code;
    QLOG_EXIT(nullptr, rv);
    return rv;
  };
  if (out == nullptr || count == nullptr) {
    QLOG_ERROR(nullptr, "Invalid output data(cannot be NULL)", D_INVALID_PARAM, nullptr);
    return done(D_INVALID_PARAM);
  }
  const char *type_text = nullptr;
  switch (service_type) {
    case 1: type_text = "hsm.vokl:ip"; break;
    case 2: type_text = "hsm.vokl:aap"; break;
    case QX_FIND_SRVC_TYPE_ALL:
      type_text = "hsm.vokl";
      // A single bit such as 0x1 means a name for type 2 and a model for type 1, so a search over
      // all types accepts only the filter that admits everything.
      if (!(filter & QX_FIND_FILTER_TYPE_ALL)) {
        QLOG_ERROR(nullptr,
                   "Invalid Filter for Service type(QX_FIND_SRVC_TYPE_ALL). Must be (QX_FIND_FILTER_TYPE_ALL).",
                   D_INVALID_PARAM, "service_type=%u filter=%u", service_type, filter);
        return done(D_INVALID_PARAM);
      }
      break;
    default:
      QLOG_ERROR(nullptr, "Invalid Service type.", D_INVALID_PARAM, "service_type=%u", service_type);
      return done(D_INVALID_PARAM);
  }
  // At least one of the five low bits or a value from 0x40000000 up is needed: 0x20 is refused,
  // 0x40000000 passes.
  if ((filter & 0x1F) == 0 && filter < 0x40000000u) {
    QLOG_ERROR(nullptr, "Invalid Filter mask.", D_INVALID_PARAM, "filter=%u", filter);
    return done(D_INVALID_PARAM);
  }

  *out = nullptr;
  *count = 0;
  HSM_SERVER_INFO work[kSlpServerListMax];
  // Records are later copied out whole, and CopyCut writes only the text and its terminator.
  // Zeroing keeps leftover stack bytes out of the caller's block.
  memset(work, 0, sizeof work);
  SlpSearchState st{work, kSlpServerListMax, 0, 0, service_type, filter};

  slp::Handle *h = nullptr;
  std::string problem;
  slp::Error sr = OpenSlp(&h, &problem);
  if (sr != slp::kOk) {
    // problem can be empty, as OpenWithConfig is not given it; the line after this one reports the
    // code in either case.
    if (!problem.empty()) QLOG_ERROR(nullptr, "SLP settings refused.", D_INTERNAL_ERROR, "%s", problem.c_str());
    QLOG_ERROR(nullptr, "Failed to open SLP handle.", D_INTERNAL_ERROR, "slp_error=%d", static_cast<int>(sr));
    return done(D_INTERNAL_ERROR);
  }
  sr = slp::FindSrvs(h, type_text, "", "", HSMSLPListCallback, &st);
  // The report is read from the handle, so it must be taken before Close. The search result is
  // tested only afterwards, so a failed search releases the handle too.
  const slp::SearchReport rep = slp::LastSearchReport(h);
  slp::Close(h);
  QLOG_DEBUG(nullptr, "SLP search ended.",
             "requests=%zu replies=%zu bad_replies=%zu foreign=%zu error_replies=%zu overflowed=%zu "
             "dropped_urls=%zu duplicate_urls=%zu last_code=%d",
             rep.requests_sent, rep.replies, rep.bad_replies, rep.foreign_replies, rep.error_replies,
             rep.overflowed_replies, rep.dropped_urls, rep.duplicate_urls, static_cast<int>(st.last_code));
  if (sr != slp::kOk) {
    QLOG_ERROR(nullptr, "Failed to find HSM(SLP) servers.", D_SLP_INTERNAL_ERROR, "slp_error=%d",
               static_cast<int>(sr));
    return done(D_SLP_INTERNAL_ERROR);
  }
  if (st.count == 0) {
    QLOG_DEBUG(nullptr, nullptr, "hsm_list_count=%d", 0);
    return done(D_SUCCESS);
  }
  // The block is sized for the records kept, not for the full capacity, and the caller releases it
  // with DFree. The outputs are set only once it is filled.
  auto *block = static_cast<HSM_SERVER_INFO *>(DAlloc(st.count * static_cast<uint32_t>(sizeof(HSM_SERVER_INFO))));
  if (block == nullptr) {
    QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, "server_list_count=%d", static_cast<int>(st.count));
    return done(D_MEMORY_ALLOC);
  }
  memcpy(block, work, st.count * sizeof(HSM_SERVER_INFO));
  *out = block;
  *count = st.count;
  QLOG_DEBUG(nullptr, nullptr, "hsm_list_count=%d", static_cast<int>(st.count));
  return done(D_SUCCESS);
}

void SetSlpTestHooks(const slp::Hooks &hooks, uint16_t multicast_port) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_test_hooks = hooks;
  g_test_mc_port = multicast_port;
}

// The library-wide SLP handle of DInitialize. Searches open handles of their own; this one only
// tells at start whether the SLP settings are usable.
bool SlpOpen() {
  // A repeated call keeps the open handle instead of replacing and losing it.
  if (g_library_handle != nullptr) return true;
  std::string problem;
  if (OpenSlp(&g_library_handle, &problem) != slp::kOk) {
    if (!problem.empty()) QLOG_ERROR(nullptr, "SLP settings refused.", D_INTERNAL_ERROR, "%s", problem.c_str());
    // Back to null, so that a later call tries again instead of reporting success.
    g_library_handle = nullptr;
    return false;
  }
  return true;
}

void SlpClose() {
  slp::Close(g_library_handle);
  // Clearing the pointer lets SlpOpen open a new handle and keeps a second SlpClose from closing
  // the old one again.
  g_library_handle = nullptr;
}

}  // namespace qelvo

// The search needs no session, so its log lines are written with a null one. Argument checks and
// output rules are those of GetOnlineSLPHSM.
extern "C" DAPI int32_t DFindHSM(uint32_t service_type, uint32_t filter, HSM_SERVER_INFO **output_data,
                                 uint32_t *output_data_len_ptr, uint32_t flags) {
  qelvo::ExportScope scope(QLOG_SITE, nullptr,
                           "service_type=%u filter=%u output_data=%p output_data_len_ptr=%p flags=%u", service_type,
                           filter, static_cast<void *>(output_data), static_cast<void *>(output_data_len_ptr), flags);
  const int32_t rv = qelvo::GetOnlineSLPHSM(service_type, filter, output_data, output_data_len_ptr);
  return scope.Exit(rv);
}
