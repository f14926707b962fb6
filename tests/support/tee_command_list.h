// A command list that forwards every call to a real list and shows each to an
// observer first (a MockCommandList that logs it), so a test can check what was
// recorded into a list that a real queue then executes. Only the real list may
// be executed or handed to the device: the queue takes its own lists only.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include "support/counting_resource.h"

namespace movratest {

// Lives on the test's stack or heap; counts are not kept. Test thread.
class TeeCommandList final : public StandInObject<ID3D12GraphicsCommandList> {
 public:
  // Both pointers are kept as given, with no AddRef, so the caller must keep the two lists alive
  // for as long as calls are made here. The inner list is used without a null test and has to be a
  // real one; the observer may be null from the start.
  TeeCommandList(ID3D12GraphicsCommandList* inner, ID3D12GraphicsCommandList* observer)
      : inner_(inner), observer_(observer) {}
  // Hands out the raw pointer with no added reference, so the caller has nothing to release. Close
  // through the tee first, so that the observer sees the end of the recording too, then give this
  // list to the queue.
  ID3D12GraphicsCommandList* Inner() const { return inner_; }
  // Null: calls are only forwarded.
  void SetObserver(ID3D12GraphicsCommandList* observer) { observer_ = observer; }

  // Answered by the real list alone: asking for the device records nothing, so the observer is not
  // told. Names, private data and interface queries have no override in this class, so they stay
  // with the base and do not reach the inner list.
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** device) override {
    return inner_->GetDevice(riid, device);
  }
  // A question like GetDevice, not a recorded command, so it is kept from the observer; the answer
  // is the real list's type whatever type the observer would give.
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override { return inner_->GetType(); }
  // Of the calls shown to both lists, only Close and Reset return a result, and only one result
  // can go back. The observer's is dropped.
  HRESULT STDMETHODCALLTYPE Close() override {
    if (observer_ != nullptr) observer_->Close();
    // The recording calls return nothing, so a mistake made in one of them may first show in this
    // value. A test should check it before it executes the list.
    return inner_->Close();
  }
  // The observer hears of a Reset before its outcome is known, so a logged Reset does not prove
  // that the real list was reopened; the returned HRESULT does.
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator* allocator,
                                  ID3D12PipelineState* initialState) override {
    // The observer gets the very allocator that the real list is about to record into. It may note
    // the pointer but must not record with it, since an allocator can serve only one recording
    // list at a time.
    if (observer_ != nullptr) observer_->Reset(allocator, initialState);
    return inner_->Reset(allocator, initialState);
  }
  // Null is a legal pipeline state here and goes to both lists unchanged, so an observer must not
  // read through the pointer untested.
  void STDMETHODCALLTYPE ClearState(ID3D12PipelineState* pipelineState) override {
    if (observer_ != nullptr) observer_->ClearState(pipelineState);
    inner_->ClearState(pipelineState);
  }
  // The pattern of the recording calls: the same arguments go first to the observer and then to
  // the real list, and nothing is stored or reordered between. The observer's order of calls is
  // therefore the order of the commands in the real list.
  void STDMETHODCALLTYPE DrawInstanced(UINT vertexCountPerInstance, UINT instanceCount,
                                       UINT startVertexLocation,
                                       UINT startInstanceLocation) override {
    // The condition covers the observer's call only; the real call stands outside it and is made
    // with or without an observer. The branch has no braces, so a second statement added to it
    // needs them.
    if (observer_ != nullptr)
      observer_->DrawInstanced(vertexCountPerInstance, instanceCount, startVertexLocation,
                               startInstanceLocation);
    inner_->DrawInstanced(vertexCountPerInstance, instanceCount, startVertexLocation,
                          startInstanceLocation);
  }
  // The base vertex is signed, unlike the other arguments, and must stay an INT all the way: a
  // base of -4 has to reach both lists as -4.
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT indexCountPerInstance, UINT instanceCount,
                                              UINT startIndexLocation, INT baseVertexLocation,
                                              UINT startInstanceLocation) override {
    if (observer_ != nullptr)
      observer_->DrawIndexedInstanced(indexCountPerInstance, instanceCount, startIndexLocation,
                                      baseVertexLocation, startInstanceLocation);
    inner_->DrawIndexedInstanced(indexCountPerInstance, instanceCount, startIndexLocation,
                                 baseVertexLocation, startInstanceLocation);
  }
  // Nothing is filtered: a Dispatch of 0, 1, 1, which runs no groups, is still shown and recorded.
  // Observed counts are thus counts of calls, not of work done.
  void STDMETHODCALLTYPE Dispatch(UINT threadGroupCountX, UINT threadGroupCountY,
                                  UINT threadGroupCountZ) override {
    if (observer_ != nullptr)
      observer_->Dispatch(threadGroupCountX, threadGroupCountY, threadGroupCountZ);
    inner_->Dispatch(threadGroupCountX, threadGroupCountY, threadGroupCountZ);
  }
  // Resources go on as the caller's own pointers, with no unwrapping, so they must belong to the
  // real device: the inner list records with them.
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource* dstBuffer, UINT64 dstOffset,
                                          ID3D12Resource* srcBuffer, UINT64 srcOffset,
                                          UINT64 numBytes) override {
    if (observer_ != nullptr)
      observer_->CopyBufferRegion(dstBuffer, dstOffset, srcBuffer, srcOffset, numBytes);
    inner_->CopyBufferRegion(dstBuffer, dstOffset, srcBuffer, srcOffset, numBytes);
  }
  // The two locations and the box are borrowed for the length of the call, so an observer that
  // compares them later has to copy them. A null box means the whole source and is passed on as
  // null to both lists.
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dstX,
                                           UINT dstY, UINT dstZ,
                                           const D3D12_TEXTURE_COPY_LOCATION* src,
                                           const D3D12_BOX* srcBox) override {
    if (observer_ != nullptr) observer_->CopyTextureRegion(dst, dstX, dstY, dstZ, src, srcBox);
    inner_->CopyTextureRegion(dst, dstX, dstY, dstZ, src, srcBox);
  }
  // No size comes with this call; an observer that wants one has to ask the resources for their
  // descriptions.
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource* dstResource,
                                      ID3D12Resource* srcResource) override {
    if (observer_ != nullptr) observer_->CopyResource(dstResource, srcResource);
    inner_->CopyResource(dstResource, srcResource);
  }
  // The flags carry the direction of the copy, from buffer to tiles or back, so the parameter
  // order does not tell which resource is the source. An observer needs the flags to log it
  // rightly.
  void STDMETHODCALLTYPE CopyTiles(ID3D12Resource* tiledResource,
                                   const D3D12_TILED_RESOURCE_COORDINATE* tileRegionStartCoordinate,
                                   const D3D12_TILE_REGION_SIZE* tileRegionSize,
                                   ID3D12Resource* buffer, UINT64 bufferStartOffsetInBytes,
                                   D3D12_TILE_COPY_FLAGS flags) override {
    if (observer_ != nullptr)
      observer_->CopyTiles(tiledResource, tileRegionStartCoordinate, tileRegionSize, buffer,
                           bufferStartOffsetInBytes, flags);
    inner_->CopyTiles(tiledResource, tileRegionStartCoordinate, tileRegionSize, buffer,
                      bufferStartOffsetInBytes, flags);
  }
  // Two pairs of a resource and an index stand side by side with the same types, so a swapped pair
  // would still compile. Keep the destination first in both calls.
  void STDMETHODCALLTYPE ResolveSubresource(ID3D12Resource* dstResource, UINT dstSubresource,
                                            ID3D12Resource* srcResource, UINT srcSubresource,
                                            DXGI_FORMAT format) override {
    if (observer_ != nullptr)
      observer_->ResolveSubresource(dstResource, dstSubresource, srcResource, srcSubresource,
                                    format);
    inner_->ResolveSubresource(dstResource, dstSubresource, srcResource, srcSubresource, format);
  }
  // A topology equal to the one already set is forwarded as well, so a test can see redundant
  // state changes.
  void STDMETHODCALLTYPE
  IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY primitiveTopology) override {
    if (observer_ != nullptr) observer_->IASetPrimitiveTopology(primitiveTopology);
    inner_->IASetPrimitiveTopology(primitiveTopology);
  }
  // The array stays the caller's and is read twice, by the observer and then by the real list. The
  // observer must leave it unchanged and copy whatever it needs after the call.
  void STDMETHODCALLTYPE RSSetViewports(UINT numViewports,
                                        const D3D12_VIEWPORT* viewports) override {
    if (observer_ != nullptr) observer_->RSSetViewports(numViewports, viewports);
    inner_->RSSetViewports(numViewports, viewports);
  }
  // A D3D12_RECT holds edges, not a size: 10, 20, 30, 40 as left, top, right, bottom is a
  // rectangle of 20 by 20. Expected values in a test must be written the same way.
  void STDMETHODCALLTYPE RSSetScissorRects(UINT numRects, const D3D12_RECT* rects) override {
    if (observer_ != nullptr) observer_->RSSetScissorRects(numRects, rects);
    inner_->RSSetScissorRects(numRects, rects);
  }
  // The array parameter is really a pointer, so null can arrive here; D3D12 takes it as a factor
  // of 1 in each channel. An observer that logs four floats has to test it first.
  void STDMETHODCALLTYPE OMSetBlendFactor(const FLOAT blendFactor[4]) override {
    if (observer_ != nullptr) observer_->OMSetBlendFactor(blendFactor);
    inner_->OMSetBlendFactor(blendFactor);
  }
  // The full UINT is passed on, with no masking to the 8 bits that a stencil value has.
  void STDMETHODCALLTYPE OMSetStencilRef(UINT stencilRef) override {
    if (observer_ != nullptr) observer_->OMSetStencilRef(stencilRef);
    inner_->OMSetStencilRef(stencilRef);
  }
  // Both lists get the same pointer, so a test can compare the observed one with the pipeline
  // state it created.
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* pipelineState) override {
    if (observer_ != nullptr) observer_->SetPipelineState(pipelineState);
    inner_->SetPipelineState(pipelineState);
  }
  // A batch stays a batch: three barriers given in one call reach the observer as one call with a
  // count of 3, so a test can check the grouping as well as the transitions.
  void STDMETHODCALLTYPE ResourceBarrier(UINT numBarriers,
                                         const D3D12_RESOURCE_BARRIER* barriers) override {
    if (observer_ != nullptr) observer_->ResourceBarrier(numBarriers, barriers);
    inner_->ResourceBarrier(numBarriers, barriers);
  }
  // The bundle is handed on as it is. If it was recorded through a tee of its own, pass that tee's
  // Inner() here, because the real list can run only a real bundle.
  void STDMETHODCALLTYPE ExecuteBundle(ID3D12GraphicsCommandList* commandList) override {
    if (observer_ != nullptr) observer_->ExecuteBundle(commandList);
    inner_->ExecuteBundle(commandList);
  }
  // Each call replaces the heaps set before it and does not add to them, so the array of the last
  // call is what an observer needs to know which heaps are bound.
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT numDescriptorHeaps,
                                            ID3D12DescriptorHeap* const* descriptorHeaps) override {
    if (observer_ != nullptr) observer_->SetDescriptorHeaps(numDescriptorHeaps, descriptorHeaps);
    inner_->SetDescriptorHeaps(numDescriptorHeaps, descriptorHeaps);
  }
  // Compute and graphics state are separate in a command list, so these setters come in twins.
  // Both calls in a method must name the same half; changing one of them alone would make the log
  // disagree with the recording.
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* rootSignature) override {
    if (observer_ != nullptr) observer_->SetComputeRootSignature(rootSignature);
    inner_->SetComputeRootSignature(rootSignature);
  }
  void STDMETHODCALLTYPE SetGraphicsRootSignature(ID3D12RootSignature* rootSignature) override {
    if (observer_ != nullptr) observer_->SetGraphicsRootSignature(rootSignature);
    inner_->SetGraphicsRootSignature(rootSignature);
  }
  // The handle is a small struct passed by value, so nothing has to outlive the call. The observer
  // learns where the table starts but not what its descriptors hold.
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(
      UINT rootParameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE baseDescriptor) override {
    if (observer_ != nullptr)
      observer_->SetComputeRootDescriptorTable(rootParameterIndex, baseDescriptor);
    inner_->SetComputeRootDescriptorTable(rootParameterIndex, baseDescriptor);
  }
  void STDMETHODCALLTYPE SetGraphicsRootDescriptorTable(
      UINT rootParameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE baseDescriptor) override {
    if (observer_ != nullptr)
      observer_->SetGraphicsRootDescriptorTable(rootParameterIndex, baseDescriptor);
    inner_->SetGraphicsRootDescriptorTable(rootParameterIndex, baseDescriptor);
  }
  // The value comes before the offset, and both are UINT, so take care with the order. The offset
  // counts 32-bit values, not bytes: 3 means byte 12 of the parameter.
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT rootParameterIndex, UINT srcData,
                                                     UINT destOffsetIn32BitValues) override {
    if (observer_ != nullptr)
      observer_->SetComputeRoot32BitConstant(rootParameterIndex, srcData, destOffsetIn32BitValues);
    inner_->SetComputeRoot32BitConstant(rootParameterIndex, srcData, destOffsetIn32BitValues);
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstant(UINT rootParameterIndex, UINT srcData,
                                                      UINT destOffsetIn32BitValues) override {
    if (observer_ != nullptr)
      observer_->SetGraphicsRoot32BitConstant(rootParameterIndex, srcData, destOffsetIn32BitValues);
    inner_->SetGraphicsRoot32BitConstant(rootParameterIndex, srcData, destOffsetIn32BitValues);
  }
  // The source is untyped and borrowed; its length follows from the count, at four bytes a value,
  // so 5 values are 20 bytes. An observer has to copy them before it returns.
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT rootParameterIndex,
                                                      UINT num32BitValuesToSet, const void* srcData,
                                                      UINT destOffsetIn32BitValues) override {
    if (observer_ != nullptr)
      observer_->SetComputeRoot32BitConstants(rootParameterIndex, num32BitValuesToSet, srcData,
                                              destOffsetIn32BitValues);
    inner_->SetComputeRoot32BitConstants(rootParameterIndex, num32BitValuesToSet, srcData,
                                         destOffsetIn32BitValues);
  }
  // Several constants set at once are not split into single settings, so the observer sees one
  // call here and none of SetGraphicsRoot32BitConstant.
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstants(UINT rootParameterIndex,
                                                       UINT num32BitValuesToSet,
                                                       const void* srcData,
                                                       UINT destOffsetIn32BitValues) override {
    if (observer_ != nullptr)
      observer_->SetGraphicsRoot32BitConstants(rootParameterIndex, num32BitValuesToSet, srcData,
                                               destOffsetIn32BitValues);
    inner_->SetGraphicsRoot32BitConstants(rootParameterIndex, num32BitValuesToSet, srcData,
                                          destOffsetIn32BitValues);
  }
  // Root views carry a bare GPU address and no resource pointer. A test can match it with a
  // buffer's own address plus the offset: a base of 0x10000 and an offset of 0x100 is seen as
  // 0x10100.
  void STDMETHODCALLTYPE SetComputeRootConstantBufferView(
      UINT rootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS bufferLocation) override {
    if (observer_ != nullptr)
      observer_->SetComputeRootConstantBufferView(rootParameterIndex, bufferLocation);
    inner_->SetComputeRootConstantBufferView(rootParameterIndex, bufferLocation);
  }
  void STDMETHODCALLTYPE SetGraphicsRootConstantBufferView(
      UINT rootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS bufferLocation) override {
    if (observer_ != nullptr)
      observer_->SetGraphicsRootConstantBufferView(rootParameterIndex, bufferLocation);
    inner_->SetGraphicsRootConstantBufferView(rootParameterIndex, bufferLocation);
  }
  // The address comes without a size or a format, so an observer cannot tell from this call how
  // much of the buffer the shader may read.
  void STDMETHODCALLTYPE SetComputeRootShaderResourceView(
      UINT rootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS bufferLocation) override {
    if (observer_ != nullptr)
      observer_->SetComputeRootShaderResourceView(rootParameterIndex, bufferLocation);
    inner_->SetComputeRootShaderResourceView(rootParameterIndex, bufferLocation);
  }
  void STDMETHODCALLTYPE SetGraphicsRootShaderResourceView(
      UINT rootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS bufferLocation) override {
    if (observer_ != nullptr)
      observer_->SetGraphicsRootShaderResourceView(rootParameterIndex, bufferLocation);
    inner_->SetGraphicsRootShaderResourceView(rootParameterIndex, bufferLocation);
  }
  // The resource's state is not part of the call; an observer that wants to check it must follow
  // the ResourceBarrier calls seen before.
  void STDMETHODCALLTYPE SetComputeRootUnorderedAccessView(
      UINT rootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS bufferLocation) override {
    if (observer_ != nullptr)
      observer_->SetComputeRootUnorderedAccessView(rootParameterIndex, bufferLocation);
    inner_->SetComputeRootUnorderedAccessView(rootParameterIndex, bufferLocation);
  }
  void STDMETHODCALLTYPE SetGraphicsRootUnorderedAccessView(
      UINT rootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS bufferLocation) override {
    if (observer_ != nullptr)
      observer_->SetGraphicsRootUnorderedAccessView(rootParameterIndex, bufferLocation);
    inner_->SetGraphicsRootUnorderedAccessView(rootParameterIndex, bufferLocation);
  }
  // A null view unbinds the index buffer and is passed on as null, so the observer must test the
  // pointer before it logs the fields.
  void STDMETHODCALLTYPE IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) override {
    if (observer_ != nullptr) observer_->IASetIndexBuffer(view);
    inner_->IASetIndexBuffer(view);
  }
  // The array is counted from startSlot, not from slot 0: with a start of 2 and 3 views, views[0]
  // goes to slot 2 and views[2] to slot 4.
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT startSlot, UINT numViews,
                                            const D3D12_VERTEX_BUFFER_VIEW* views) override {
    if (observer_ != nullptr) observer_->IASetVertexBuffers(startSlot, numViews, views);
    inner_->IASetVertexBuffers(startSlot, numViews, views);
  }
  // The views hold GPU addresses, the place of the filled size among them, so an observer can
  // compare the numbers but not read what they point to.
  void STDMETHODCALLTYPE SOSetTargets(UINT startSlot, UINT numViews,
                                      const D3D12_STREAM_OUTPUT_BUFFER_VIEW* views) override {
    if (observer_ != nullptr) observer_->SOSetTargets(startSlot, numViews, views);
    inner_->SOSetTargets(startSlot, numViews, views);
  }
  // The flag decides how long the handle array is. With TRUE the first handle stands for a whole
  // range, so for 3 targets an observer may read renderTargetDescriptors[0] only; with FALSE it
  // may read three. The depth handle may be null.
  void STDMETHODCALLTYPE OMSetRenderTargets(
      UINT numRenderTargetDescriptors, const D3D12_CPU_DESCRIPTOR_HANDLE* renderTargetDescriptors,
      BOOL rTsSingleHandleToDescriptorRange,
      const D3D12_CPU_DESCRIPTOR_HANDLE* depthStencilDescriptor) override {
    if (observer_ != nullptr)
      observer_->OMSetRenderTargets(numRenderTargetDescriptors, renderTargetDescriptors,
                                    rTsSingleHandleToDescriptorRange, depthStencilDescriptor);
    inner_->OMSetRenderTargets(numRenderTargetDescriptors, renderTargetDescriptors,
                               rTsSingleHandleToDescriptorRange, depthStencilDescriptor);
  }
  // The flags choose between depth and stencil, yet both values are always passed, so an observer
  // should log a value as cleared only if its flag is set. Zero rectangles mean the whole view.
  void STDMETHODCALLTYPE ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE depthStencilView,
                                               D3D12_CLEAR_FLAGS clearFlags, FLOAT depth,
                                               UINT8 stencil, UINT numRects,
                                               const D3D12_RECT* rects) override {
    if (observer_ != nullptr)
      observer_->ClearDepthStencilView(depthStencilView, clearFlags, depth, stencil, numRects,
                                       rects);
    inner_->ClearDepthStencilView(depthStencilView, clearFlags, depth, stencil, numRects, rects);
  }
  // The colour is four floats behind a borrowed pointer, so an observer that checks it later must
  // copy the values and not the pointer.
  void STDMETHODCALLTYPE ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE renderTargetView,
                                               const FLOAT colorRGBA[4], UINT numRects,
                                               const D3D12_RECT* rects) override {
    if (observer_ != nullptr)
      observer_->ClearRenderTargetView(renderTargetView, colorRGBA, numRects, rects);
    inner_->ClearRenderTargetView(renderTargetView, colorRGBA, numRects, rects);
  }
  // The GPU and the CPU handle name the same view in two heaps, and they are different types, so
  // they cannot be swapped by mistake.
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(
      D3D12_GPU_DESCRIPTOR_HANDLE viewGPUHandleInCurrentHeap,
      D3D12_CPU_DESCRIPTOR_HANDLE viewCPUHandle, ID3D12Resource* resource, const UINT values[4],
      UINT numRects, const D3D12_RECT* rects) override {
    if (observer_ != nullptr)
      observer_->ClearUnorderedAccessViewUint(viewGPUHandleInCurrentHeap, viewCPUHandle, resource,
                                              values, numRects, rects);
    inner_->ClearUnorderedAccessViewUint(viewGPUHandleInCurrentHeap, viewCPUHandle, resource,
                                         values, numRects, rects);
  }
  // Kept apart from the Uint form because the values differ in their bits: 1 is 0x00000001 there
  // and 1.0f is 0x3F800000 here.
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(
      D3D12_GPU_DESCRIPTOR_HANDLE viewGPUHandleInCurrentHeap,
      D3D12_CPU_DESCRIPTOR_HANDLE viewCPUHandle, ID3D12Resource* resource, const FLOAT values[4],
      UINT numRects, const D3D12_RECT* rects) override {
    if (observer_ != nullptr)
      observer_->ClearUnorderedAccessViewFloat(viewGPUHandleInCurrentHeap, viewCPUHandle, resource,
                                               values, numRects, rects);
    inner_->ClearUnorderedAccessViewFloat(viewGPUHandleInCurrentHeap, viewCPUHandle, resource,
                                          values, numRects, rects);
  }
  // A null region means the whole resource and reaches both lists as null, so the observer must
  // test it.
  void STDMETHODCALLTYPE DiscardResource(ID3D12Resource* resource,
                                         const D3D12_DISCARD_REGION* region) override {
    if (observer_ != nullptr) observer_->DiscardResource(resource, region);
    inner_->DiscardResource(resource, region);
  }
  // Begin and end are forwarded singly and not matched up. A timestamp query has an EndQuery and
  // no BeginQuery, so an observer must not expect pairs.
  void STDMETHODCALLTYPE BeginQuery(ID3D12QueryHeap* queryHeap, D3D12_QUERY_TYPE type,
                                    UINT index) override {
    if (observer_ != nullptr) observer_->BeginQuery(queryHeap, type, index);
    inner_->BeginQuery(queryHeap, type, index);
  }
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap* queryHeap, D3D12_QUERY_TYPE type,
                                  UINT index) override {
    if (observer_ != nullptr) observer_->EndQuery(queryHeap, type, index);
    inner_->EndQuery(queryHeap, type, index);
  }
  // This only records the copy of the results; the numbers are in the buffer after the queue has
  // run the real list, so the observer can check the range of queries but not their values.
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap* queryHeap, D3D12_QUERY_TYPE type,
                                          UINT startIndex, UINT numQueries,
                                          ID3D12Resource* destinationBuffer,
                                          UINT64 alignedDestinationBufferOffset) override {
    if (observer_ != nullptr)
      observer_->ResolveQueryData(queryHeap, type, startIndex, numQueries, destinationBuffer,
                                  alignedDestinationBufferOffset);
    inner_->ResolveQueryData(queryHeap, type, startIndex, numQueries, destinationBuffer,
                             alignedDestinationBufferOffset);
  }
  // A null buffer turns predication off, and it too is passed on to both lists.
  void STDMETHODCALLTYPE SetPredication(ID3D12Resource* buffer, UINT64 alignedBufferOffset,
                                        D3D12_PREDICATION_OP operation) override {
    if (observer_ != nullptr) observer_->SetPredication(buffer, alignedBufferOffset, operation);
    inner_->SetPredication(buffer, alignedBufferOffset, operation);
  }
  // The data is an opaque block of size bytes, borrowed for the call; its layout depends on the
  // metadata value, so do not take it for a terminated string.
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void* data, UINT size) override {
    if (observer_ != nullptr) observer_->SetMarker(metadata, data, size);
    inner_->SetMarker(metadata, data, size);
  }
  // Nesting is not tracked. If the observer is changed between a BeginEvent and its EndEvent, the
  // old one misses the end and the new one sees an end without a beginning.
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void* data, UINT size) override {
    if (observer_ != nullptr) observer_->BeginEvent(metadata, data, size);
    inner_->BeginEvent(metadata, data, size);
  }
  void STDMETHODCALLTYPE EndEvent() override {
    if (observer_ != nullptr) observer_->EndEvent();
    inner_->EndEvent();
  }
  // With a count buffer the real number of commands is read on the GPU and maxCommandCount is just
  // its upper limit, so the observer cannot know how many ran. Without one, where the pointer is
  // null, maxCommandCount is the number.
  void STDMETHODCALLTYPE ExecuteIndirect(ID3D12CommandSignature* commandSignature,
                                         UINT maxCommandCount, ID3D12Resource* argumentBuffer,
                                         UINT64 argumentBufferOffset, ID3D12Resource* countBuffer,
                                         UINT64 countBufferOffset) override {
    if (observer_ != nullptr)
      observer_->ExecuteIndirect(commandSignature, maxCommandCount, argumentBuffer,
                                 argumentBufferOffset, countBuffer, countBufferOffset);
    inner_->ExecuteIndirect(commandSignature, maxCommandCount, argumentBuffer, argumentBufferOffset,
                            countBuffer, countBufferOffset);
  }

 private:
  // Not owned, and set by the constructor alone: a tee stays with one real list for its whole
  // life.
  ID3D12GraphicsCommandList* inner_;
  // Not owned either, but it can be changed between calls, so a test can watch a single part of a
  // recording.
  ID3D12GraphicsCommandList* observer_;
};

}  // namespace movratest
