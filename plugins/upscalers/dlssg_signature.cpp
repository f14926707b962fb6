// The signature check of the Streamline interposer: Authenticode verification of the file with
// WinVerifyTrust (no user interface, no revocation fetch), then the name of the signing
// certificate, which must be NVIDIA's. An unsigned or otherwise signed file is refused.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cwchar>

#include "dlss_frame_gen.h"

namespace quab2gpu {
namespace {

constexpr wchar_t kNvidiaSigner[] = L"NVIDIA Corporation";

bool SignerIsNvidia(HANDLE stateData) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
  if (!provider) return false;
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (!signer) return false;
  CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
  if (!certificate || !certificate->pCert) return false;
  wchar_t name[256] = {};
  if (CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                         sizeof name / sizeof name[0]) <= 1)
    return false;
  return std::wcscmp(name, kNvidiaSigner) == 0;
}

}  // namespace

bool InterposerSignedByNvidia(const std::wstring& path) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG status = WinVerifyTrust(noWindow, &action, &data);
  const bool signedByNvidia = status == ERROR_SUCCESS && SignerIsNvidia(data.hWVTStateData);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(noWindow, &action, &data);
  return signedByNvidia;
}

}  // namespace quab2gpu
