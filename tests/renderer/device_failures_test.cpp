// The device-removed report, the debug layer's message callback and the draw check, against
// stand-ins of the device, its breadcrumb data and its info queue (Wine's device has none).
#include "renderer/device_failures.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <atomic>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "common/log.h"
#include "renderer/renderer.h"
#include "support/counting_resource.h"
#include "support/forwarding_device.h"
#include "support/log_text.h"
#include "support/scoped_switch.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// The log's messages after a mark line of this test's own.
class LogWindow {
 public:
  // Writes a line that marks where this window begins, so build the window after the setup and
  // just before the call under test. What was logged earlier stays out of Messages().
  LogWindow() {
    // Shared by every window in the process, so each mark text is different. A repeated text would
    // let Messages() start at an older window's mark and pick up that window's lines too.
    static std::atomic<int> marks{0};
    mark_ = "test: mark " + std::to_string(++marks);
    LogPrintf("%s", mark_.c_str());
  }
  // Reads the log anew on each call, so it can be called more than once as lines arrive. If the
  // mark is not among the lines returned, the result is empty, the same as when nothing was
  // logged; a test's output has to stay well below the 2000 lines asked for.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    bool after = false;
    for (const std::string& line : RecentLogLines(2000)) {
      const std::string message = movratest::Message(line);
      // Tested before the comparison with the mark, so the mark line itself is left out and the
      // line after it is the first one collected.
      if (after) out.push_back(message);
      if (message == mark_) after = true;
    }
    return out;
  }

 private:
  std::string mark_;
};

// Lives on the test's stack: Release() only counts down and deletes nothing. The count starts at 1
// for the test's own hold, so a caller that pairs AddRef with Release leaves it at 1, which the
// tests check.
class StandInDred : public ID3D12DeviceRemovedExtendedData {
 public:
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT breadcrumbs = {};
  D3D12_DRED_PAGE_FAULT_OUTPUT fault = {};
  HRESULT breadcrumbResult = S_OK;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE GetAutoBreadcrumbsOutput(
      D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* out) override {
    *out = breadcrumbs;
    // The output is filled in even when this is a failure code, so the caller has to go by the
    // result and not by whether the list head is null.
    return breadcrumbResult;
  }
  HRESULT STDMETHODCALLTYPE GetPageFaultAllocationOutput(D3D12_DRED_PAGE_FAULT_OUTPUT* out) override {
    *out = fault;
    return S_OK;
  }
  ULONG references = 1;
};

// Like StandInDred it belongs to the test's stack and is never deleted by Release(). The test
// fills messages directly, and clears counts how often the report empties the queue.
class StandInInfoQueue : public ID3D12InfoQueue {
 public:
  std::vector<std::string> messages;
  int clears = 0;
  ULONG references = 1;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  void STDMETHODCALLTYPE ClearStoredMessages() override {
    ++clears;
    messages.clear();
  }
  // The message and its text in one block, as the runtime hands them.
  HRESULT STDMETHODCALLTYPE GetMessage(UINT64 index, D3D12_MESSAGE* message,
                                       SIZE_T* length) override {
    // Also the answer for any index once the queue has been cleared, so messages have to be read
    // before ClearStoredMessages().
    if (index >= messages.size()) return E_INVALIDARG;
    const std::string& text = messages[index];
    // The struct, the characters and one byte for the terminator: "message 7" has nine characters
    // and so needs sizeof(D3D12_MESSAGE) + 10.
    const SIZE_T needed = sizeof(D3D12_MESSAGE) + text.size() + 1;
    // First half of the two-call protocol: a null message asks for the size alone. The caller
    // allocates that many bytes and calls again with the same index.
    if (message == nullptr) {
      *length = needed;
      // S_FALSE is a success code, so a caller testing with SUCCEEDED goes on to the second call.
      return S_FALSE;
    }
    // Here length is an input, the capacity of the caller's block. A block that is too small is
    // refused before anything is written to it.
    if (*length < needed) return E_INVALIDARG;
    // The text starts right behind the struct, and pDescription is pointed at it below. It
    // therefore lives only as long as the caller's block.
    auto* chars = reinterpret_cast<char*>(message + 1);
    // std::string::copy writes no terminator, so it is added by hand on the next line; the
    // description length counts it as well.
    text.copy(chars, text.size());
    chars[text.size()] = '\0';
    *message = {D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_ERROR,
                D3D12_MESSAGE_ID_UNKNOWN, chars, text.size() + 1};
    return S_OK;
  }
  UINT64 STDMETHODCALLTYPE GetNumStoredMessages() override { return messages.size(); }

  // From here on the methods are present because the interface is abstract and each needs a body.
  // They give fixed answers and keep no state, so filters, limits and breaks set through them have
  // no effect on the stored messages.
  HRESULT STDMETHODCALLTYPE SetMessageCountLimit(UINT64) override { return E_NOTIMPL; }
  UINT64 STDMETHODCALLTYPE GetNumMessagesAllowedByStorageFilter() override { return 0; }
  UINT64 STDMETHODCALLTYPE GetNumMessagesDeniedByStorageFilter() override { return 0; }
  UINT64 STDMETHODCALLTYPE GetNumStoredMessagesAllowedByRetrievalFilter() override { return 0; }
  UINT64 STDMETHODCALLTYPE GetNumMessagesDiscardedByMessageCountLimit() override { return 0; }
  UINT64 STDMETHODCALLTYPE GetMessageCountLimit() override { return 0; }
  HRESULT STDMETHODCALLTYPE AddStorageFilterEntries(D3D12_INFO_QUEUE_FILTER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetStorageFilter(D3D12_INFO_QUEUE_FILTER*, SIZE_T*) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE ClearStorageFilter() override {}
  HRESULT STDMETHODCALLTYPE PushEmptyStorageFilter() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PushCopyOfStorageFilter() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PushStorageFilter(D3D12_INFO_QUEUE_FILTER*) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE PopStorageFilter() override {}
  UINT STDMETHODCALLTYPE GetStorageFilterStackSize() override { return 0; }
  HRESULT STDMETHODCALLTYPE AddRetrievalFilterEntries(D3D12_INFO_QUEUE_FILTER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetRetrievalFilter(D3D12_INFO_QUEUE_FILTER*, SIZE_T*) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE ClearRetrievalFilter() override {}
  HRESULT STDMETHODCALLTYPE PushEmptyRetrievalFilter() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PushCopyOfRetrievalFilter() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PushRetrievalFilter(D3D12_INFO_QUEUE_FILTER*) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE PopRetrievalFilter() override {}
  UINT STDMETHODCALLTYPE GetRetrievalFilterStackSize() override { return 0; }
  HRESULT STDMETHODCALLTYPE AddMessage(D3D12_MESSAGE_CATEGORY, D3D12_MESSAGE_SEVERITY,
                                       D3D12_MESSAGE_ID, LPCSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddApplicationMessage(D3D12_MESSAGE_SEVERITY, LPCSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetBreakOnCategory(D3D12_MESSAGE_CATEGORY, BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY, BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetBreakOnID(D3D12_MESSAGE_ID, BOOL) override { return E_NOTIMPL; }
  BOOL STDMETHODCALLTYPE GetBreakOnCategory(D3D12_MESSAGE_CATEGORY) override { return FALSE; }
  BOOL STDMETHODCALLTYPE GetBreakOnSeverity(D3D12_MESSAGE_SEVERITY) override { return FALSE; }
  BOOL STDMETHODCALLTYPE GetBreakOnID(D3D12_MESSAGE_ID) override { return FALSE; }
  void STDMETHODCALLTYPE SetMuteDebugOutput(BOOL) override {}
  BOOL STDMETHODCALLTYPE GetMuteDebugOutput() override { return FALSE; }
};

// A device that answers only what the report asks: its removal reason and, when the test gives
// them, the breadcrumb data and the info queue. Nothing reaches the (absent) inner device.
class StandInDevice : public movratest::ForwardingDevice {
 public:
  StandInDevice() : ForwardingDevice(nullptr) {}
  // Both pointers are borrowed from the test, which has to keep the objects alive as long as the
  // device is used. Null makes QueryInterface answer E_NOINTERFACE, as a device without that
  // interface would.
  StandInDred* dred = nullptr;
  StandInInfoQueue* infoQueue = nullptr;
  // DXGI_ERROR_DEVICE_HUNG is 0x887A0006, the number in the reason line the tests expect.
  HRESULT reason = DXGI_ERROR_DEVICE_HUNG;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(ID3D12DeviceRemovedExtendedData) && dred) {
      // By COM's rule the reference is added for the caller, who must release it. The tests find a
      // missing Release by looking for a count of 1 after the report.
      dred->AddRef();
      *object = dred;
      return S_OK;
    }
    if (riid == __uuidof(ID3D12InfoQueue) && infoQueue) {
      infoQueue->AddRef();
      *object = infoQueue;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override { return reason; }
};

TEST(DeviceRemovedReport, ReasonAloneWithoutTheOptionalInterfaces) {
  // The switch is on so that the missing breadcrumb lines can only come from the device having no
  // such interface, not from the report having skipped them.
  movratest::ScopedSwitch dredSwitch("MOVRA_DRED", "1");
  StandInDevice device;
  LogWindow log;
  ReportDeviceRemoved(&device);
  // A null device must add no line: two calls are made, and one message is expected.
  ReportDeviceRemoved(nullptr);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"renderer: device removed reason 887A0006"});
}

TEST(DeviceRemovedReport, StoredMessagesFirstFifteenAndLastFive) {
  // The counts sit around the limit of 15 + 5 = 20. With 20 stored, all are printed; with 21, only
  // message 15 is dropped; with 25, messages 15 to 19 are dropped, leaving 0 to 14 and 20 to 24.
  for (const size_t count : {size_t{20}, size_t{21}, size_t{25}}) {
    SCOPED_TRACE(count);
    StandInInfoQueue queue;
    for (size_t i = 0; i < count; ++i) queue.messages.push_back("message " + std::to_string(i));
    StandInDevice device;
    device.infoQueue = &queue;
    LogWindow log;
    ReportDeviceRemoved(&device);
    std::vector<std::string> expected = {"renderer: device removed reason 887A0006"};
    for (size_t i = 0; i < count; ++i)
      if (count < 21 || i < 15 || i >= count - 5)
        expected.push_back("d3d12: message " + std::to_string(i));
    EXPECT_EQ(log.Messages(), expected);
    // The report empties the queue once, after reading it, so a later report does not print the
    // same messages again.
    EXPECT_EQ(queue.clears, 1);
    EXPECT_EQ(queue.references, 1u);
  }
}

TEST(DeviceRemovedReport, BreadcrumbsAroundTheLastDoneOperation) {
  // Ten operations, of which the report is expected to print 0 to 5. The four markers at the end
  // lie beyond its window after the last done operation and must not appear. The fifth entry is a
  // value the report prints as "other".
  const D3D12_AUTO_BREADCRUMB_OP history[10] = {
      D3D12_AUTO_BREADCRUMB_OP_BEGINSUBMISSION, D3D12_AUTO_BREADCRUMB_OP_RESOURCEBARRIER,
      D3D12_AUTO_BREADCRUMB_OP_DRAWINSTANCED,   D3D12_AUTO_BREADCRUMB_OP_DRAWINDEXEDINSTANCED,
      static_cast<D3D12_AUTO_BREADCRUMB_OP>(21), D3D12_AUTO_BREADCRUMB_OP_ENDSUBMISSION,
      D3D12_AUTO_BREADCRUMB_OP_SETMARKER,       D3D12_AUTO_BREADCRUMB_OP_SETMARKER,
      D3D12_AUTO_BREADCRUMB_OP_SETMARKER,       D3D12_AUTO_BREADCRUMB_OP_SETMARKER};
  // The node stores a pointer to this count, so the variable has to outlive the report. The value
  // 2 gives "2 of 10 operations done" and puts the ">" at index 2.
  const UINT32 two = 2;
  // Equal to the history's length of 10, which is what makes a list count as finished.
  const UINT32 finished = 10;
  // Made-up addresses that the report may print but must not dereference, since no object stands
  // behind them.
  auto* list = reinterpret_cast<ID3D12GraphicsCommandList*>(0x1000);
  auto* queue = reinterpret_cast<ID3D12CommandQueue*>(0x2000);
  // A finished list first: it is passed over.
  D3D12_AUTO_BREADCRUMB_NODE second = {"frame list", nullptr, nullptr, nullptr, list, queue,
                                       10, &two, history, nullptr};
  // Declared after second because it links to it. The report starts here and has to follow the
  // link to reach the unfinished list.
  D3D12_AUTO_BREADCRUMB_NODE first = {nullptr, nullptr, nullptr, nullptr, list, queue,
                                      10, &finished, history, &second};
  // Both name fields are null, which is printed as "unnamed". The type numbers in the expected
  // lines are the enum's values: 34 for a resource, 25 for a heap.
  const D3D12_DRED_ALLOCATION_NODE freed = {nullptr, nullptr, D3D12_DRED_ALLOCATION_TYPE_RESOURCE,
                                            nullptr};
  const D3D12_DRED_ALLOCATION_NODE existing = {"upload ring", nullptr,
                                               D3D12_DRED_ALLOCATION_TYPE_HEAP, nullptr};
  StandInDred dred;
  dred.breadcrumbs.pHeadAutoBreadcrumbNode = &first;
  dred.fault = {0x12340000ull, &existing, &freed};
  StandInDevice device;
  device.dred = &dred;

  // Built at run time because the C library decides how %p looks; a literal would tie the test to
  // one spelling.
  char listLine[160];
  std::snprintf(listLine, sizeof listLine,
                "renderer: dred: list %p (frame list) on queue %p: 2 of 10 operations done",
                static_cast<void*>(list), static_cast<void*>(queue));
  {
    movratest::ScopedSwitch dredSwitch("MOVRA_DRED", "1");
    LogWindow log;
    ReportDeviceRemoved(&device);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "renderer: device removed reason 887A0006",
                  listLine,
                  "renderer: dred:     0 BeginSubmission",
                  "renderer: dred:     1 ResourceBarrier",
                  "renderer: dred:   > 2 DrawInstanced",
                  "renderer: dred:     3 DrawIndexedInstanced",
                  "renderer: dred:     4 other",
                  "renderer: dred:     5 EndSubmission",
                  "renderer: dred: page fault at GPU VA 0000000012340000",
                  "renderer: dred:   existing allocation upload ring (type 25)",
                  "renderer: dred:   recently freed unnamed (type 34)",
              }));
    EXPECT_EQ(dred.references, 1u);
  }
  {
    // Read at each report: unset, nothing of the breadcrumbs.
    movratest::ScopedSwitch dredSwitch("MOVRA_DRED", nullptr);
    LogWindow log;
    ReportDeviceRemoved(&device);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"renderer: device removed reason 887A0006"});
  }
  {
    movratest::ScopedSwitch dredSwitch("MOVRA_DRED", "1");
    dred.breadcrumbResult = E_FAIL;
    // A zero address and two null lists are reported as no page fault.
    dred.fault = {};
    LogWindow log;
    ReportDeviceRemoved(&device);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "renderer: device removed reason 887A0006",
                                  "renderer: dred: no command list was in flight",
                                  "renderer: dred: no page fault recorded",
                              }));
  }
}

TEST(DebugLayerMessages, ErrorsOnlyAndEachIdThreeTimes) {
  LogWindow log;
  // A warning and an info message must leave no line at all; the total of 8 below would reveal
  // one.
  D3D12MessageCallback(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_WARNING,
                       static_cast<D3D12_MESSAGE_ID>(901), "a warning", nullptr);
  D3D12MessageCallback(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_INFO,
                       static_cast<D3D12_MESSAGE_ID>(901), "info", nullptr);
  // One call more than the limit of three for an ID. The fourth must add neither the error line
  // nor its draw line. Tests here use different IDs, so a count left by one does not shorten
  // another's output.
  for (int i = 0; i < 4; ++i)
    D3D12MessageCallback(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_ERROR,
                         static_cast<D3D12_MESSAGE_ID>(902), "bad barrier", nullptr);
  D3D12MessageCallback(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_CORRUPTION,
                       static_cast<D3D12_MESSAGE_ID>(903), "corrupt", nullptr);
  // What is printed when the thread has no draw context: zero hashes, frame 0, the main root and a
  // null pipeline with no record.
  const std::string draw =
      "  draw: vs 0000000000000000 ps 0000000000000000 frame 0, bound root main; pipeline "
      "0000000000000000 (not a draw pipeline) vs 0000000000000000 ps 0000000000000000 flags 0 "
      "compiled, made with root none";
  const std::vector<std::string> messages = log.Messages();
  size_t errors = 0, draws = 0;
  for (const std::string& m : messages) {
    // The "?" stands where the host's crashContext text would go; this test installs no host.
    if (m == "d3d12 error 902: bad barrier\n  at ?") ++errors;
    if (m == draw) ++draws;
  }
  EXPECT_EQ(errors, 3u);
  EXPECT_EQ(draws, 4u);  // three for 902, one for 903
  // Each accepted error writes two messages, itself and its draw: 3 x 2 for ID 902 and 2 for ID
  // 903. The 902 pairs take indices 0 to 5, so the 903 error is at index 6.
  EXPECT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[6], "d3d12 error 903: corrupt\n  at ?");
}

TEST(DebugLayerMessages, NamesTheThreadsDrawAndItsPipeline) {
  DrawContext draw;
  draw.vertexHash = 0x1111222233334444ull;
  draw.pixelHash = 0x5555666677778888ull;
  // Serves only as the key under which the information is recorded and later looked up; it is not
  // a real object.
  auto* pipeline = reinterpret_cast<ID3D12PipelineState*>(0x7000);
  draw.cache.pipeline = pipeline;
  // Selects "bound root motion" in the draw line, where the default gives "main".
  draw.cache.motionRoot = true;
  RecordPipelineInformation(pipeline, {.vertexHash = 0xAull,
                                       .pixelHash = 0xBull,
                                       .flags = 0x400,
                                       .fromLibrary = true,
                                       .rootSignature = nullptr});
  Host host;
  // Puts the count it receives into the text, so the expected "guest at 16" also checks how many
  // entries the callback asks for.
  host.crashContext = [](std::string* out, int count) { *out = "guest at " + std::to_string(count); };
  InstallHost(host);
  // The callback has no parameter for the draw, so it finds it through the calling thread. The
  // context has to be set on the thread that makes the call.
  SetThreadDrawContext(&draw);
  LogWindow log;
  D3D12MessageCallback(D3D12_MESSAGE_CATEGORY_EXECUTION, D3D12_MESSAGE_SEVERITY_ERROR,
                       static_cast<D3D12_MESSAGE_ID>(904), "root mismatch", nullptr);
  // Cleared before draw goes out of scope, since the thread would otherwise keep a pointer to a
  // dead stack object. The empty host below likewise removes the lambda for the tests that follow.
  SetThreadDrawContext(nullptr);
  InstallHost(Host{});
  char expected[320];
  // The two spaces before "vs" are the empty place of the "(not a draw pipeline)" note, which is
  // left out because this pipeline was recorded.
  std::snprintf(expected, sizeof expected,
                "  draw: vs 1111222233334444 ps 5555666677778888 frame 0, bound root motion; "
                "pipeline %p  vs 000000000000000a ps 000000000000000b flags 400 from the "
                "library, made with root none",
                static_cast<void*>(pipeline));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"d3d12 error 904: root mismatch\n  at guest at 16", expected}));
}

// A root signature object for the renderer's slots: only its identity matters.
using StandInRootSignature = movratest::StandInChild<ID3D12RootSignature>;

TEST(DrawCheck, FindingsOncePerCallSite) {
  // The first two go into the renderer's slots and are reported as "main" and "motion"; the third
  // is in neither slot and is reported as "other".
  StandInRootSignature main, motion, other;
  RendererState().rootSignature = &main;
  RendererState().motionRootSignature = &motion;
  auto* known = reinterpret_cast<ID3D12PipelineState*>(0x9100);
  // Deliberately not recorded, so DrawCheck must take it for something other than a draw pipeline.
  // Its address must not be one that another test records.
  auto* unknown = reinterpret_cast<ID3D12PipelineState*>(0x9200);
  RecordPipelineInformation(known, {.vertexHash = 1, .pixelHash = 2, .flags = 0,
                                    .fromLibrary = false, .rootSignature = &main});
  // The cast picks the overload without parameters. Both sites are addresses of real functions,
  // because the report turns a site into an offset within the module that holds it.
  const void* siteA = reinterpret_cast<const void*>(static_cast<void (*)()>(&ReportDeviceRemoved));
  const void* siteB = reinterpret_cast<const void*>(&RecordPipelineInformation);

  struct Case {
    const char* name;
    ID3D12RootSignature* root;
    ID3D12PipelineState* pipeline;
    const void* site;
    const char* finding;  // null: no line
  };
  // The order matters, as each finding stays remembered with its site for the cases after it. The
  // unknown pipeline is reported from siteA, silent when repeated there, and reported again from
  // siteB. The motion root case is then silent because the pair is finding and site, with the root
  // playing no part.
  const Case cases[] = {
      {"made with the list's root", &main, known, siteA, nullptr},
      {"unknown pipeline under another root (a blit)", &other, unknown, siteA, nullptr},
      {"unknown pipeline under the draws' root", &main, unknown, siteA,
       "not a draw pipeline under the draws' root signature"},
      {"the same again from the same site", &main, unknown, siteA, nullptr},
      {"the same from another site", &main, unknown, siteB,
       "not a draw pipeline under the draws' root signature"},
      {"the same finding under the motion root from a site that had it", &motion,
       unknown, siteB, nullptr},
      {"made with another root", &motion, known, siteA, "pipeline made with another root signature"},
      {"no root", nullptr, known, siteA, "no root signature set on this list"},
      {"no pipeline", &main, nullptr, siteA, "no pipeline set on this list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWindow log;
    DrawCheck(c.root, c.pipeline, c.site);
    const std::vector<std::string> lines = log.Messages();
    if (c.finding == nullptr) {
      // The streamed part runs only when the expectation fails, that is when lines has an element,
      // so front() is not reached on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    // ASSERT rather than EXPECT, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The offset after
    // the plus sign differs from build to build and is left to the full comparison at the end.
    EXPECT_EQ(lines[0].rfind(std::string("drawcheck: ") + c.finding + ": draw at jovgpu-movra.dll+", 0),
              0u)
        << lines[0];
  }
  // The full line of one finding.
  LogWindow log;
  // This finding was reported above from siteA only, so with siteB it is a new pair and gets its
  // line.
  DrawCheck(&other, known, siteB);
  // The slots are emptied before the stack objects they point to are destroyed. The line has been
  // logged by now, so its root names are not affected.
  RendererState().rootSignature.Reset();
  RendererState().motionRootSignature.Reset();
  HMODULE module = nullptr;
  // Looks up the module that contains siteB; its handle is the load address. The reference count
  // is left alone, so there is nothing to free.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(siteB), &module);
  char expected[400];
  // The offset is the site minus the load address in upper-case hex: a module at 0x10000000 and a
  // site at 0x10001A20 would give +1A20. The hashes before the semicolon are zero because no draw
  // context is set on this thread.
  std::snprintf(expected, sizeof expected,
                "drawcheck: pipeline made with another root signature: draw at "
                "jovgpu-movra.dll+%llX, frame 0, vs 0000000000000000 ps 0000000000000000; root "
                "other, pipeline %p (vs 0000000000000001 ps 0000000000000002 flags 0 compiled, "
                "made with root main)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(siteB) -
                                                reinterpret_cast<uintptr_t>(module)),
                static_cast<void*>(known));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{expected});
}

TEST(DrawCheck, StopsTakingPairsAfterSixtyOne) {
  StandInRootSignature main;
  RendererState().rootSignature = &main;
  const char* base = reinterpret_cast<const char*>(&LogPrintf);
  LogWindow log;
  // A hundred addresses one byte apart, each a new site with the same finding, so every call would
  // log if there were no limit. They are used as numbers and not called.
  for (int i = 0; i < 100; ++i) DrawCheck(nullptr, nullptr, base + 1000 + i);
  RendererState().rootSignature.Reset();
  // Other tests of this process may have filled some of the set already: at most 61 in all.
  EXPECT_LE(log.Messages().size(), 61u);
  // The test above takes six pairs when it runs first in the same process, which leaves 61 - 6 =
  // 55. Tests that add more than five further pairs before this one would push the result below
  // 50.
  EXPECT_GE(log.Messages().size(), 50u);
}

}  // namespace
}  // namespace quab2gpu
