# cmake -DGLSLANG=<glslangValidator> -DSHADERS=<src/shaders> -DOUT=<folder> -P shader_texts_glslang.cmake
# Wraps the fixed texts in a small vertex and pixel body that calls every helper, as the
# translator's stage wrappers do, and compiles both stages to SPIR-V; any error fails the test.
# glslang alone lacks NonUniformResourceIndex, so the test files define it away in front of the
# texts, which stay as the plug-in embeds them.

foreach(text prelude lean_fetch vertex_epilogue alpha_test_tail)
  file(READ ${SHADERS}/${text}.hlsl ${text})
endforeach()

set(head "#define NonUniformResourceIndex(i) (i)\n${prelude}")

set(vertex_body [=[
static float2 gTessUV = 0;
static bool gTess = false;
void GuestVS(uint vindex, out float4 opos, out float4 o[16], out float4 opts)
{
    float4 r0 = 0;
    [unroll] for (int j = 0; j < 16; j++) o[j] = 0;
    r0.x = float(vindex); opos = float4(0, 0, 0, 1); opts = 0; float ps = 0, regLod = 0; bool p = false; int a0 = 0, aL = 0;
    if (gTess) { r0.y = gTessUV.x; r0.z = gTessUV.y; }
    o[0] = TFetch(0u, r0.xyz, false, true, 0.0, float2(0, 0));
    o[1] = VMerge(1u, o[1], VFetchK(1u, r0.x));
    o[2] = CubeOp(vc[0], vc[1]);
    o[3] = Mul9(vc[2], o[2]);
    o[4] = VFetch(2u, r0.x, 4u, 0u, 26u, true, true);
    gLevelWrap = true; gFilterOverride = 0;
    o[5] = TFetch(3u, r0.xyz, true, true, 1.0, float2(0.5, 0.5));
    gLevelWrap = false; gFilterOverride = -1;
    opos = float4(Dot9(vc[3], r0), Mul9(vc[4].x, r0.y), 0, 1);
    if (BoolConstant(vb, 200u)) opts.x = FLT_MAX;
]=])

set(pixel_body [=[
float4 main(VSOut input) : SV_Target0
{
    float4 r0 = input.o[0];
    float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;
    float ps = 0, regLod = 0; bool p = false; int a0 = 0, aL = 0;
    oC[0] = TFetch(1u, r0.xyz, false, false, 0.0, float2(0, 0));
    if (BoolConstant(pb, 7u)) oC[0] = Mul9(oC[0], pc[0]);
]=])
set(lean_pixel_body [=[
float4 main(VSOut input) : SV_Target0
{
    float4 r0 = input.o[0];
    float4 oC[4]; [unroll] for (int k = 0; k < 4; k++) oC[k] = 0;
    float ps = 0, regLod = 0; bool p = false; int a0 = 0, aL = 0;
    oC[0] = TFetch2D(0u, r0.xyz, true, 0.0, float2(0, 0)) + TFetch(1u, r0.xyz, false, false, 0.0, float2(0, 0));
]=])
set(pixel_end "    return oC[0];\n}\n")

file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/vertex.hlsl "${head}${vertex_body}${vertex_epilogue}")
file(WRITE ${OUT}/vertex_lean.hlsl "${head}${lean_fetch}${vertex_body}${vertex_epilogue}")
file(WRITE ${OUT}/pixel.hlsl "${head}${pixel_body}${alpha_test_tail}${pixel_end}")
file(WRITE ${OUT}/pixel_lean.hlsl "${head}${lean_fetch}${lean_pixel_body}${alpha_test_tail}${pixel_end}")

# The motion-vector variants edit the translated text at fixed anchors; making those edits here
# proves the anchors are present and that the edited stages still compile.
function(replace_first var old new)
  string(FIND "${${var}}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "anchor missing: ${old}")
  endif()
  string(LENGTH "${old}" length)
  string(SUBSTRING "${${var}}" 0 ${at} before)
  math(EXPR rest "${at} + ${length}")
  string(SUBSTRING "${${var}}" ${rest} -1 after)
  set(${var} "${before}${new}${after}" PARENT_SCOPE)
endfunction()

function(motion_edit_common var)
  set(text "${${var}}")
  replace_first(text "    float4 vjitter;\n};"
                "    float4 vjitter;\n};\ncbuffer VSPrevious : register(b2)\n{\n    float4 vcPrev[256];\n};")
  set(pcoord "    float2 pcoord : TEXCOORD16; // point sprite coordinate\n")
  replace_first(text "${pcoord}" "${pcoord}    float4 mcur : TEXCOORD17;\n    float4 mprev : TEXCOORD18;\n")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(motion_edit_vertex var)
  set(text "${${var}}")
  motion_edit_common(text)
  set(full "void GuestVS(uint vindex, out float4 opos, out float4 o[16], out float4 opts)\n{")
  string(FIND "${text}" "${full}" start)
  string(SUBSTRING "${text}" ${start} -1 tail)
  string(FIND "${tail}" "}\nvoid GuestVS(uint vindex, out float4 opos, out float4 o[16])\n" close)
  if(start EQUAL -1 OR close EQUAL -1)
    message(FATAL_ERROR "vertex function anchors missing")
  endif()
  math(EXPR copy_length "${close} + 2")
  string(SUBSTRING "${tail}" 0 ${copy_length} copy)
  string(SUBSTRING "${copy}" 13 -1 copy)
  set(copy "void GuestVSPrev(${copy}")
  string(REPLACE "vc[" "vcPrev[" copy "${copy}")
  math(EXPR insert_at "${start} + ${copy_length}")
  string(SUBSTRING "${text}" 0 ${insert_at} before)
  string(SUBSTRING "${text}" ${insert_at} -1 after)
  set(text "${before}${copy}${after}")

  set(block_start "    float2 size = float2(vinfo.zw);\n")
  set(block_end "    r.pos = float4(ndc * w, zc, w);\n")
  set(entry "VSOut main(uint id : SV_VertexID)\n{")
  string(FIND "${text}" "${block_start}" w)
  string(FIND "${text}" "${block_end}" g)
  string(FIND "${text}" "${entry}" m)
  if(w EQUAL -1 OR g EQUAL -1 OR m EQUAL -1 OR m GREATER w OR w GREATER g)
    message(FATAL_ERROR "position block anchors missing or out of order")
  endif()
  math(EXPR block_length "${g} - ${w}")
  string(SUBSTRING "${text}" ${w} ${block_length} block)
  string(REPLACE "r.pos" "pos" block "${block}")
  set(to_clip "float4 ToClip(float4 pos, float2 pointOffset)\n{\n${block}    return float4(ndc * w, zc, w);\n}\n")
  string(LENGTH "${block_end}" end_length)
  math(EXPR after_at "${g} + ${end_length}")
  string(SUBSTRING "${text}" 0 ${w} before)
  string(SUBSTRING "${text}" ${after_at} -1 after)
  string(CONCAT statements
      "    r.pos = ToClip(r.pos, pointOffset);\n    r.mcur = r.pos;\n    r.mprev = r.pos;\n"
      "    if (!isPoint && !rect)\n    {\n        float4 q, qo[16], qpts;\n        GuestVSPrev(e, q, qo, qpts);\n"
      "        r.mprev = ToClip(q, pointOffset);\n    }\n"
      "    r.pos.xy += vjitter.xy * r.pos.w;\n    r.mcur.z = vjitter.z;\n    r.mprev.z = vjitter.w;\n")
  set(text "${before}${statements}${after}")
  replace_first(text "${entry}" "${to_clip}${entry}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(motion_edit_pixel var)
  set(text "${${var}}")
  motion_edit_common(text)
  replace_first(text "float4 main(VSOut input) : SV_Target0\n{"
                "struct PSMotionOut { float4 c : SV_Target0; float2 mv : SV_Target1; float reactive : SV_Target2; };\nPSMotionOut main(VSOut input)\n{")
  set(ret "    return oC[0];\n}")
  string(FIND "${text}" "${ret}" at REVERSE)
  if(at EQUAL -1)
    message(FATAL_ERROR "pixel return missing")
  endif()
  string(SUBSTRING "${text}" 0 ${at} before)
  string(CONCAT text "${before}    PSMotionOut motionOut;\n    motionOut.c = oC[0];\n"
      "    float2 cur = input.mcur.xy / input.mcur.w, prev = input.mprev.xy / input.mprev.w;\n"
      "    motionOut.mv = (prev - cur) * float2(0.5, -0.5);\n"
      "    motionOut.reactive = saturate(input.mcur.z * oC[0].a + input.mprev.z * max(oC[0].r, max(oC[0].g, oC[0].b)));\n"
      "    return motionOut;\n}\n")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${OUT}/vertex.hlsl vertex_motion)
motion_edit_vertex(vertex_motion)
file(WRITE ${OUT}/vertex_motion.hlsl "${vertex_motion}")
file(READ ${OUT}/pixel.hlsl pixel_motion)
motion_edit_pixel(pixel_motion)
file(WRITE ${OUT}/pixel_motion.hlsl "${pixel_motion}")

include(${CMAKE_CURRENT_LIST_DIR}/glslang_compile.cmake)
set(failed "")
foreach(case vertex vertex_lean vertex_motion pixel pixel_lean pixel_motion)
  if(case MATCHES "^vertex")
    glslang_compile(${OUT}/${case}.hlsl vert failed)
  else()
    glslang_compile(${OUT}/${case}.hlsl frag failed)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "glslang rejected: ${failed}")
endif()
