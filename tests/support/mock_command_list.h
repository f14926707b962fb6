// Stand-ins for a Direct3D 12 command list and device: every method is a stub that logs its
// name and arguments as one line ("DrawInstanced 3 1 0 0"), with the calling thread's id, so
// tests check which calls a component made, in which order and on which thread.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include "support/counting_resource.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace movratest {

// The lines of one or more stand-ins, in call order; any thread.
class CallLog {
 public:
  // The text is formatted into a local buffer before the lock is taken, so threads wait on one
  // another just for the two appends. Text over 511 characters is cut by vsnprintf, without an
  // error. In the format attribute the implicit object pointer counts as argument 1, so the format
  // string is 2 and the values start at 3.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // One lock spans both appends, so entry i of lines_ and entry i of threads_ come from the same
    // call even when several threads log at once.
    std::lock_guard<std::mutex> lock(lock_);
    lines_.emplace_back(line);
    threads_.push_back(GetCurrentThreadId());
  }
  // Returns a copy made under the lock, so a test can walk the result while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
  }
  // A size read before a step marks where that step's lines begin in a later Lines(), as long as
  // Clear is not called in between.
  size_t Size() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_.size();
  }
  // Entry i is the thread that logged Lines()[i]. The two calls lock separately, so their lengths
  // can differ if another thread logs between them; compare them once the logging threads are
  // idle.
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> lock(lock_);
    return threads_;
  }
  // Both lists are emptied under one lock. Clearing one alone would shift every later line against
  // its thread id.
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.clear();
    threads_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<DWORD> threads_;
};

// Widens a pointer to the exact type that %llx takes; a variadic call does no such conversion
// itself, and a narrower value would upset the arguments after it. Null gives 0, so an absent
// object appears in a line as "0".
inline unsigned long long P(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}

// Rectangles, viewports, barriers and handles as text.
inline std::string RectsText(UINT count, const D3D12_RECT* rects) {
  // Each rectangle brings its own leading space, so callers put %s straight after the count: one
  // rectangle 0, 0, 64, 32 gives " [0 0 64 32]". A zero count or a null array gives an empty text.
  std::string text;
  char part[64];
  // The null test sits in the loop condition, so a null array is not read even when the count is
  // above zero.
  for (UINT i = 0; i < count && rects != nullptr; ++i) {
    std::snprintf(part, sizeof(part), " [%ld %ld %ld %ld]", rects[i].left, rects[i].top,
                  rects[i].right, rects[i].bottom);
    // Appending part by part lets the text grow with the count; the cut to a fixed length comes
    // later, in Log.
    text += part;
  }
  return text;
}

// A command list whose methods only log. Its own name (the label) begins each line, so calls to
// two lists can share a log. Without a log it does nothing at all (for benchmarks).
// It lives on the test's stack or heap; counts are not kept.
class MockCommandList final : public StandInChild<ID3D12GraphicsCommandList> {
 public:
  // Keeps the address of the log and the label pointer, not copies, so both must outlive the list.
  // A string literal suits the label.
  MockCommandList(CallLog& log, const char* label) : log_(&log), label_(label) {}
  // The null log_ is what makes the list silent: Log and the methods that build longer texts test
  // it. The empty label is never printed.
  MockCommandList() : log_(nullptr), label_("") {}

  // A fixed answer that is not logged, so code asking for the type leaves no trace in the lines a
  // test compares.
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override {
    return D3D12_COMMAND_LIST_TYPE_DIRECT;
  }

  // Reports success and keeps no open or closed state, so calls made after Close and before Reset
  // are logged like others.
  HRESULT STDMETHODCALLTYPE Close() override {
    Log("Close");
    return S_OK;
  }
  // Either pointer may be null and then prints as 0: with the label "list", an allocator at 0x1a0
  // and no pipeline give "list Reset 1a0 0".
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator* allocator,
                                  ID3D12PipelineState* state) override {
    Log("Reset %llx %llx", P(allocator), P(state));
    return S_OK;
  }
  void STDMETHODCALLTYPE ClearState(ID3D12PipelineState* state) override {
    Log("ClearState %llx", P(state));
  }
  void STDMETHODCALLTYPE DrawInstanced(UINT vertices, UINT instances, UINT startVertex,
                                       UINT startInstance) override {
    Log("DrawInstanced %u %u %u %u", vertices, instances, startVertex, startInstance);
  }
  // The base vertex is the one signed argument and is printed with %d, so -4 reads as "-4" and not
  // as a large unsigned number.
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT indices, UINT instances, UINT startIndex,
                                              INT baseVertex, UINT startInstance) override {
    Log("DrawIndexedInstanced %u %u %u %d %u", indices, instances, startIndex, baseVertex,
        startInstance);
  }
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override {
    Log("Dispatch %u %u %u", x, y, z);
  }
  // The resources are in hex and the offsets and size in decimal, here and in the other copy
  // calls. An expected line has to use the same mix.
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource* dst, UINT64 dstOffset,
                                          ID3D12Resource* src, UINT64 srcOffset,
                                          UINT64 bytes) override {
    Log("CopyBufferRegion %llx %llu %llx %llu %llu", P(dst), dstOffset, P(src), srcOffset, bytes);
  }
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y,
                                           UINT z, const D3D12_TEXTURE_COPY_LOCATION* src,
                                           const D3D12_BOX* box) override {
    // This test also comes before dst and src are read. With a log, both must point to valid
    // locations.
    if (log_ == nullptr) return;  // text only for a log
    // A null box, which in Direct3D means the whole source subresource, is told apart from a given
    // one by the word "none".
    std::string boxText = "none";
    if (box != nullptr) {
      char text[96];
      // The order is that of D3D12_BOX's own fields: the near corner (left, top, front), then the
      // far one (right, bottom, back).
      std::snprintf(text, sizeof(text), "%u %u %u %u %u %u", box->left, box->top, box->front,
                    box->right, box->bottom, box->back);
      boxText = text;
    }
    // The destination is shown by its subresource index and the source by its placed footprint's
    // offset and row pitch, the shape of an upload from a buffer into a texture. Both types are
    // logged too, as they decide which member of the location's union holds data.
    Log("CopyTextureRegion dst=%llx/%u/%u %u %u %u src=%llx/%u/%llu/%u box=%s", P(dst->pResource),
        dst->Type, dst->SubresourceIndex, x, y, z, P(src->pResource), src->Type,
        src->PlacedFootprint.Offset, src->PlacedFootprint.Footprint.RowPitch, boxText.c_str());
  }
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource* dst, ID3D12Resource* src) override {
    Log("CopyResource %llx %llx", P(dst), P(src));
  }
  // The tile coordinate and region size are left out of the line, so two calls that differ just in
  // those log the same text.
  void STDMETHODCALLTYPE CopyTiles(ID3D12Resource* resource, const D3D12_TILED_RESOURCE_COORDINATE*,
                                   const D3D12_TILE_REGION_SIZE*, ID3D12Resource* buffer,
                                   UINT64 offset, D3D12_TILE_COPY_FLAGS flags) override {
    Log("CopyTiles %llx %llx %llu %u", P(resource), P(buffer), offset, flags);
  }
  void STDMETHODCALLTYPE ResolveSubresource(ID3D12Resource* dst, UINT dstSub, ID3D12Resource* src,
                                            UINT srcSub, DXGI_FORMAT format) override {
    Log("ResolveSubresource %llx %u %llx %u %u", P(dst), dstSub, P(src), srcSub, format);
  }
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) override {
    Log("IASetPrimitiveTopology %u", topology);
  }
  // Floats are printed with %g, which drops trailing zeros: one full 1280 by 720 viewport with
  // depth 0 to 1 gives "RSSetViewports 1 [0 0 1280 720 0 1]". It also rounds to six significant
  // digits, so values closer than that look equal.
  void STDMETHODCALLTYPE RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) override {
    if (log_ == nullptr) return;  // text only for a log
    std::string text;
    char part[96];
    for (UINT i = 0; i < count; ++i) {
      std::snprintf(part, sizeof(part), " [%g %g %g %g %g %g]", viewports[i].TopLeftX,
                    viewports[i].TopLeftY, viewports[i].Width, viewports[i].Height,
                    viewports[i].MinDepth, viewports[i].MaxDepth);
      text += part;
    }
    Log("RSSetViewports %u%s", count, text.c_str());
  }
  void STDMETHODCALLTYPE RSSetScissorRects(UINT count, const D3D12_RECT* rects) override {
    if (log_ == nullptr) return;  // text only for a log
    // The temporary string from RectsText lives until the end of this full statement, so its
    // c_str() stays valid while Log formats it.
    Log("RSSetScissorRects %u%s", count, RectsText(count, rects).c_str());
  }
  // The four floats are read before Log tests for a log, so `factor` must not be null even on a
  // silent list.
  void STDMETHODCALLTYPE OMSetBlendFactor(const FLOAT factor[4]) override {
    Log("OMSetBlendFactor %g %g %g %g", factor[0], factor[1], factor[2], factor[3]);
  }
  void STDMETHODCALLTYPE OMSetStencilRef(UINT reference) override {
    Log("OMSetStencilRef %u", reference);
  }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* pipeline) override {
    Log("SetPipelineState %llx", P(pipeline));
  }
  // Barriers are logged in one line in array order, so a test sees both how they were batched and
  // how they were ordered.
  void STDMETHODCALLTYPE ResourceBarrier(UINT count,
                                         const D3D12_RESOURCE_BARRIER* barriers) override {
    if (log_ == nullptr) return;  // text only for a log
    std::string text;
    char part[96];
    for (UINT i = 0; i < count; ++i) {
      const D3D12_RESOURCE_BARRIER& b = barriers[i];
      // A transition gives resource, subresource and states in hex. A whole resource going from
      // render target (0x4) to pixel shader resource (0x80) reads " [T 1a0 ffffffff 4->80]", where
      // ffffffff is D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES. Other kinds give just their type
      // number, so a UAV barrier is " [type 2]" without its resource.
      if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION)
        std::snprintf(part, sizeof(part), " [T %llx %x %x->%x]", P(b.Transition.pResource),
                      b.Transition.Subresource, b.Transition.StateBefore, b.Transition.StateAfter);
      else
        std::snprintf(part, sizeof(part), " [type %u]", b.Type);
      text += part;
    }
    Log("ResourceBarrier %u%s", count, text.c_str());
  }
  void STDMETHODCALLTYPE ExecuteBundle(ID3D12GraphicsCommandList* bundle) override {
    Log("ExecuteBundle %llx", P(bundle));
  }
  // Heaps are listed in the order they were passed; a null entry prints as 0.
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT count,
                                            ID3D12DescriptorHeap* const* heaps) override {
    if (log_ == nullptr) return;  // text only for a log
    std::string text;
    char part[32];
    for (UINT i = 0; i < count; ++i) {
      std::snprintf(part, sizeof(part), " %llx", P(heaps[i]));
      text += part;
    }
    Log("SetDescriptorHeaps %u%s", count, text.c_str());
  }
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* signature) override {
    Log("SetComputeRootSignature %llx", P(signature));
  }
  void STDMETHODCALLTYPE SetGraphicsRootSignature(ID3D12RootSignature* signature) override {
    Log("SetGraphicsRootSignature %llx", P(signature));
  }
  // The table's base is the GPU handle's raw value in hex, so a test can work out the expected
  // slot from the heap start, the index and the increment size.
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT index,
                                                       D3D12_GPU_DESCRIPTOR_HANDLE base) override {
    Log("SetComputeRootDescriptorTable %u %llx", index, base.ptr);
  }
  void STDMETHODCALLTYPE SetGraphicsRootDescriptorTable(UINT index,
                                                        D3D12_GPU_DESCRIPTOR_HANDLE base) override {
    Log("SetGraphicsRootDescriptorTable %u %llx", index, base.ptr);
  }
  // The value comes before the offset, as in the Direct3D parameter list. It is printed as an
  // unsigned integer, so a float passed by its bits shows those bits: 1.0f reads 1065353216.
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT index, UINT value,
                                                     UINT offset) override {
    Log("SetComputeRoot32BitConstant %u %u %u", index, value, offset);
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstant(UINT index, UINT value,
                                                      UINT offset) override {
    Log("SetGraphicsRoot32BitConstant %u %u %u", index, value, offset);
  }
  // The values stand between the count and the offset: parameter 0 with two values, 7 and 9, at
  // offset 4 gives "SetComputeRoot32BitConstants 0 2 7 9 4". The count tells a reader where the
  // values end.
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT index, UINT count, const void* values,
                                                      UINT offset) override {
    if (log_ == nullptr) return;  // text only for a log
    Log("SetComputeRoot32BitConstants %u %u%s %u", index, count, Words(count, values).c_str(),
        offset);
  }
  // Same layout as the compute form; the method name is what tells the two binding points apart.
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstants(UINT index, UINT count, const void* values,
                                                       UINT offset) override {
    if (log_ == nullptr) return;  // text only for a log
    Log("SetGraphicsRoot32BitConstants %u %u%s %u", index, count, Words(count, values).c_str(),
        offset);
  }
  // Root views are logged by GPU address, here and in the five methods below. The address alone
  // does not name the resource, so a test compares it with the resource's address plus its offset.
  void STDMETHODCALLTYPE SetComputeRootConstantBufferView(UINT index,
                                                          D3D12_GPU_VIRTUAL_ADDRESS at) override {
    Log("SetComputeRootConstantBufferView %u %llx", index, at);
  }
  void STDMETHODCALLTYPE SetGraphicsRootConstantBufferView(UINT index,
                                                           D3D12_GPU_VIRTUAL_ADDRESS at) override {
    Log("SetGraphicsRootConstantBufferView %u %llx", index, at);
  }
  void STDMETHODCALLTYPE SetComputeRootShaderResourceView(UINT index,
                                                          D3D12_GPU_VIRTUAL_ADDRESS at) override {
    Log("SetComputeRootShaderResourceView %u %llx", index, at);
  }
  void STDMETHODCALLTYPE SetGraphicsRootShaderResourceView(UINT index,
                                                           D3D12_GPU_VIRTUAL_ADDRESS at) override {
    Log("SetGraphicsRootShaderResourceView %u %llx", index, at);
  }
  void STDMETHODCALLTYPE SetComputeRootUnorderedAccessView(UINT index,
                                                           D3D12_GPU_VIRTUAL_ADDRESS at) override {
    Log("SetComputeRootUnorderedAccessView %u %llx", index, at);
  }
  void STDMETHODCALLTYPE SetGraphicsRootUnorderedAccessView(UINT index,
                                                            D3D12_GPU_VIRTUAL_ADDRESS at) override {
    Log("SetGraphicsRootUnorderedAccessView %u %llx", index, at);
  }
  void STDMETHODCALLTYPE IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) override {
    // Null is a legal call that unbinds the index buffer, so it gets a text of its own; the other
    // branch reads the view's fields.
    if (view == nullptr)
      Log("IASetIndexBuffer none");
    else
      Log("IASetIndexBuffer %llx %u %u", view->BufferLocation, view->SizeInBytes, view->Format);
  }
  // The views themselves are not logged: a test can check which slots were set, but not the
  // addresses, sizes or strides put there.
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT start, UINT count,
                                            const D3D12_VERTEX_BUFFER_VIEW*) override {
    Log("IASetVertexBuffers %u %u", start, count);
  }
  void STDMETHODCALLTYPE SOSetTargets(UINT start, UINT count,
                                      const D3D12_STREAM_OUTPUT_BUFFER_VIEW*) override {
    Log("SOSetTargets %u %u", start, count);
  }
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* targets,
                                            BOOL singleRange,
                                            const D3D12_CPU_DESCRIPTOR_HANDLE* depth) override {
    if (log_ == nullptr) return;  // text only for a log
    // The leading space matches the one before each handle. No targets and no depth therefore
    // reads "OMSetRenderTargets 0 none 0 none", the first "none" for the targets and the last for
    // depth.
    std::string text = targets == nullptr ? " none" : "";
    char part[32];
    for (UINT i = 0; targets != nullptr && i < count; ++i) {
      std::snprintf(part, sizeof(part), " %llx", static_cast<unsigned long long>(targets[i].ptr));
      text += part;
    }
    // `part` is reused for the depth text once the loop has finished with it. Both branches write
    // it, so it holds neither the last target's handle nor, when the loop did not run,
    // uninitialized characters.
    if (depth != nullptr)
      std::snprintf(part, sizeof(part), "%llx", static_cast<unsigned long long>(depth->ptr));
    else
      std::snprintf(part, sizeof(part), "none");
    Log("OMSetRenderTargets %u%s %d %s", count, text.c_str(), singleRange, part);
  }
  // A null rectangle array adds " null", while a non-null one with count 0 adds nothing, so the
  // two ways to clear the full view stay distinct. Clearing depth and stencil (flags 3) to 0 at
  // handle 0x20 reads "ClearDepthStencilView 20 3 0 0 0 null".
  void STDMETHODCALLTYPE ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view,
                                               D3D12_CLEAR_FLAGS flags, FLOAT depth, UINT8 stencil,
                                               UINT count, const D3D12_RECT* rects) override {
    if (log_ == nullptr) return;  // text only for a log
    Log("ClearDepthStencilView %llx %u %g %u %u%s%s", static_cast<unsigned long long>(view.ptr),
        flags, depth, stencil, count, rects == nullptr ? " null" : "",
        RectsText(count, rects).c_str());
  }
  // `color` is read after the log test, so it needs four valid floats just when there is a log.
  // The rectangle suffix follows the rule of the depth clear.
  void STDMETHODCALLTYPE ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view,
                                               const FLOAT color[4], UINT count,
                                               const D3D12_RECT* rects) override {
    if (log_ == nullptr) return;  // text only for a log
    Log("ClearRenderTargetView %llx %g %g %g %g %u%s%s", static_cast<unsigned long long>(view.ptr),
        color[0], color[1], color[2], color[3], count, rects == nullptr ? " null" : "",
        RectsText(count, rects).c_str());
  }
  // Logs the resource and the rectangle count. The handles, the clear values and the rectangles
  // are left out, here and in the float form, so a test can't tell a clear to 0 from another value
  // by this line.
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE,
                                                      D3D12_CPU_DESCRIPTOR_HANDLE,
                                                      ID3D12Resource* resource, const UINT[4],
                                                      UINT count, const D3D12_RECT*) override {
    Log("ClearUnorderedAccessViewUint %llx %u", P(resource), count);
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE,
                                                       D3D12_CPU_DESCRIPTOR_HANDLE,
                                                       ID3D12Resource* resource, const FLOAT[4],
                                                       UINT count, const D3D12_RECT*) override {
    Log("ClearUnorderedAccessViewFloat %llx %u", P(resource), count);
  }
  // The region is not logged, so a partial discard and a full one give the same line.
  void STDMETHODCALLTYPE DiscardResource(ID3D12Resource* resource,
                                         const D3D12_DISCARD_REGION*) override {
    Log("DiscardResource %llx", P(resource));
  }
  // The type is the D3D12_QUERY_TYPE number. BeginQuery and EndQuery print the same fields, so a
  // pair can be matched by comparing the text after the method name.
  void STDMETHODCALLTYPE BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type,
                                    UINT index) override {
    Log("BeginQuery %llx %u %u", P(heap), type, index);
  }
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type,
                                  UINT index) override {
    Log("EndQuery %llx %u %u", P(heap), type, index);
  }
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start,
                                          UINT count, ID3D12Resource* destination,
                                          UINT64 offset) override {
    Log("ResolveQueryData %llx %u %u %u %llx %llu", P(heap), type, start, count, P(destination),
        offset);
  }
  void STDMETHODCALLTYPE SetPredication(ID3D12Resource* buffer, UINT64 offset,
                                        D3D12_PREDICATION_OP op) override {
    Log("SetPredication %llx %llu %u", P(buffer), offset, op);
  }
  // Markers and events log their metadata and byte size but not the data, so their wording can't
  // be checked here.
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void*, UINT size) override {
    Log("SetMarker %u %u", metadata, size);
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void*, UINT size) override {
    Log("BeginEvent %u %u", metadata, size);
  }
  void STDMETHODCALLTYPE EndEvent() override { Log("EndEvent"); }
  // The count buffer is optional in Direct3D; null prints as 0, and its offset is still logged.
  void STDMETHODCALLTYPE ExecuteIndirect(ID3D12CommandSignature* signature, UINT maxCount,
                                         ID3D12Resource* arguments, UINT64 argumentOffset,
                                         ID3D12Resource* counts, UINT64 countOffset) override {
    Log("ExecuteIndirect %llx %u %llx %llu %llx %llu", P(signature), maxCount, P(arguments),
        argumentOffset, P(counts), countOffset);
  }

 private:
  // Puts the label in front and passes the line on to CallLog::Add. The line is cut at 479
  // characters, which leaves room in Add's 511 for a space and a label of up to 31 characters; a
  // longer label can cost the end of a full line.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // This saves the formatting, but the caller has evaluated the arguments by now. That is why
    // methods that build strings test log_ themselves first.
    if (log_ == nullptr) return;
    char line[480];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The finished line goes in as a %s argument and not as the format, so a percent sign in it
    // would not be read as a conversion.
    log_->Add("%s %s", label_, line);
  }
  // Reads `count` 32-bit values from untyped memory as decimal text, each with a leading space.
  // With a count of 0 the pointer is not read.
  static std::string Words(UINT count, const void* values) {
    std::string text;
    char part[16];
    for (UINT i = 0; i < count; ++i) {
      UINT word;
      // memcpy reads the word without asking for alignment or a particular source type, since
      // callers may pass floats or a packed structure. The step is 4 bytes, the size of one root
      // constant.
      std::memcpy(&word, static_cast<const uint8_t*>(values) + 4 * i, 4);
      // The longest part is a space, ten digits and the terminator, 12 bytes, so 16 is enough for
      // any 32-bit value.
      std::snprintf(part, sizeof(part), " %u", word);
      text += part;
    }
    return text;
  }

  // Null on a silent list; otherwise borrowed from the test and possibly shared with other lists
  // and a device.
  CallLog* log_;
  const char* label_;
};

// A device whose view-creation methods log (label "device"); every other method fails or does
// nothing.
class MockDevice final : public StandInObject<ID3D12Device> {
 public:
  // Unlike the command list, the device has no silent form: it holds a reference, so the log must
  // outlive it. Sharing one log with a list shows view creation and recorded commands in their
  // true order.
  explicit MockDevice(CallLog& log) : log_(log) {}

  UINT STDMETHODCALLTYPE GetNodeCount() override { return 1; }
  // Like the other creation methods that return E_NOTIMPL, this leaves the out pointer untouched.
  // The caller has to go by the result code, since the pointer keeps whatever it held before.
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC*, REFIID,
                                               void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE, REFIID,
                                                   void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC*,
                                                        REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC*,
                                                       REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT, D3D12_COMMAND_LIST_TYPE,
                                              ID3D12CommandAllocator*, ID3D12PipelineState*,
                                              REFIID, void**) override {
    return E_NOTIMPL;
  }
  // The caller's feature structure is not written, so code under test takes its path for a failed
  // query.
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE, void*, UINT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC*, REFIID,
                                                 void**) override {
    return E_NOTIMPL;
  }
  // One increment serves all heap types. Handle arithmetic in the code under test then gives
  // predictable values: slot 3 of a heap starting at 0x1000 is 0x1000 + 3 * 32 = 0x1060.
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) override {
    return 32;
  }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT, const void*, SIZE_T, REFIID,
                                                void**) override {
    return E_NOTIMPL;
  }
  // Constant buffer, shader resource and unordered access views are accepted without a line; of
  // the view methods, the render target and depth stencil ones log.
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC*,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource*,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC*,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource*, ID3D12Resource*,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC*,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  // The description is reduced to whether one was given: "null" asks Direct3D for the resource's
  // default view, "desc" stands for explicit fields, which are not shown.
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource* resource,
                                                const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE handle) override {
    log_.Add("device CreateRenderTargetView %llx %s %llx", P(resource),
             desc == nullptr ? "null" : "desc", static_cast<unsigned long long>(handle.ptr));
  }
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource* resource,
                                                const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE handle) override {
    // Here the description's format, dimension and flags are logged, because the flags are what
    // set a read-only depth view apart from a writable one. A D32_FLOAT 2D view with read-only
    // depth reads "40/3/1".
    if (desc == nullptr)
      log_.Add("device CreateDepthStencilView %llx null %llx", P(resource),
               static_cast<unsigned long long>(handle.ptr));
    else
      log_.Add("device CreateDepthStencilView %llx %u/%u/%u %llx", P(resource), desc->Format,
               desc->ViewDimension, desc->Flags, static_cast<unsigned long long>(handle.ptr));
  }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC*,
                                       D3D12_CPU_DESCRIPTOR_HANDLE) override {}
  // Copies are dropped without a line and no descriptor memory is touched, so the handles may be
  // made-up numbers.
  void STDMETHODCALLTYPE CopyDescriptors(UINT, const D3D12_CPU_DESCRIPTOR_HANDLE*, const UINT*,
                                         UINT, const D3D12_CPU_DESCRIPTOR_HANDLE*, const UINT*,
                                         D3D12_DESCRIPTOR_HEAP_TYPE) override {}
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT, D3D12_CPU_DESCRIPTOR_HANDLE,
                                               D3D12_CPU_DESCRIPTOR_HANDLE,
                                               D3D12_DESCRIPTOR_HEAP_TYPE) override {}
  // The structure comes back through a pointer the caller supplies, which is also the return
  // value, so `result` must not be null. It is zeroed: a caller sees size 0 and alignment 0 and
  // can't place a resource by them.
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(
      D3D12_RESOURCE_ALLOCATION_INFO* result, UINT, UINT, const D3D12_RESOURCE_DESC*) override {
    *result = {};
    return result;
  }
  D3D12_HEAP_PROPERTIES* STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES* result,
                                                                   UINT,
                                                                   D3D12_HEAP_TYPE) override {
    *result = {};
    return result;
  }
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES*, D3D12_HEAP_FLAGS,
                                                    const D3D12_RESOURCE_DESC*,
                                                    D3D12_RESOURCE_STATES,
                                                    const D3D12_CLEAR_VALUE*, REFIID,
                                                    void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC*, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap*, UINT64, const D3D12_RESOURCE_DESC*,
                                                 D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*,
                                                 REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC*,
                                                   D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*,
                                                   REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild*, const SECURITY_ATTRIBUTES*,
                                               DWORD, LPCWSTR, HANDLE*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(LPCWSTR, DWORD, HANDLE*) override {
    return E_NOTIMPL;
  }
  // Residency calls report success without tracking anything, so code that pages heaps in and out
  // runs on as if they fitted.
  HRESULT STDMETHODCALLTYPE MakeResident(UINT, ID3D12Pageable* const*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Evict(UINT, ID3D12Pageable* const*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64, D3D12_FENCE_FLAGS, REFIID, void**) override {
    return E_NOTIMPL;
  }
  // S_OK means the device has not been removed, so code that asks after a failed creation call
  // does not take the failure for a lost device.
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override { return S_OK; }
  // None of the outputs is written. A caller that reads them afterwards finds what it had stored
  // there itself.
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC*, UINT, UINT, UINT64,
                                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT*, UINT*, UINT64*,
                                               UINT64*) override {}
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC*, REFIID,
                                            void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC*,
                                                   ID3D12RootSignature*, REFIID, void**) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource*, UINT*, D3D12_PACKED_MIP_INFO*,
                                           D3D12_TILE_SHAPE*, UINT*, UINT,
                                           D3D12_SUBRESOURCE_TILING*) override {}
  // Uses the same caller-supplied result as GetResourceAllocationInfo; the zero LUID is the same
  // for each instance, so it can't tell two devices apart.
  LUID* STDMETHODCALLTYPE GetAdapterLuid(LUID* result) override {
    *result = {};
    return result;
  }

 private:
  CallLog& log_;
};

}  // namespace movratest
