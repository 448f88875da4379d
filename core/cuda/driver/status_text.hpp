// How the libraries' result codes read inside messages.
//
// Driver errors: "{CUresult name}: {description}", both asked of the driver
// (cuGetErrorName, cuGetErrorString) and taken from our own table when the driver cannot
// say (a stub library answers every call, those two included, with an error). cuBLAS and
// cuSOLVER statuses by name ("CUBLAS_STATUS_NOT_INITIALIZED"); NCCL results by name and
// the library's description; NVRTC results by the name NVRTC gives. A code no table knows
// still reads as something: "CUresult 12345", "CUBLAS_STATUS 42". Private to the module.
#pragma once

#include <string>

#include "abi.hpp"

namespace morvex::cuda::driver::detail {

// Declared but not defined here, so this header does not need the symbol tables' definitions; the
// functions below take them only by pointer or reference.
struct DriverSymbols;
// Passed by reference, so `nvrtc_result_text` needs a loaded set of NVRTC symbols.
struct NvrtcSymbols;
// Passed by pointer, so `nccl_result_text` accepts null.
struct NcclSymbols;

// The table's name and description of a CUresult, or null for a code it lacks.
const char* result_name(abi::CUresult code);
// Both lookups read the same `MORVEX_CUDA_RESULTS` list, so for any code they are either both null
// or both non-null.
const char* result_description(abi::CUresult code);

// `symbols` may be null: then only the table speaks.
std::string driver_error_text(const DriverSymbols* symbols, abi::CUresult code);
// The result is a name only, with no description; a status not in `MORVEX_CUBLAS_STATUSES` reads
// "CUBLAS_STATUS {n}".
std::string blas_status_text(abi::cublasStatus_t status);
// The result is a name only; a status not in `MORVEX_CUSOLVER_STATUSES` reads "CUSOLVER_STATUS
// {n}".
std::string solver_status_text(abi::cusolverStatus_t status);
// The table name, followed by ": {description}" only when `symbols` is non-null, exports the
// description call and returns non-empty text.
std::string nccl_result_text(const NcclSymbols* symbols, abi::ncclResult_t result);
// The text is whatever NVRTC's error-string call returns, or "nvrtcResult {n}" when that is null.
std::string nvrtc_result_text(const NvrtcSymbols& symbols, abi::nvrtcResult result);

// The known codes, as (name, value) X-lists, so the build can hold them to the toolkit.
#define MORVEX_CUDA_RESULTS(X)                                                                      \
  X(CUDA_SUCCESS, 0, "no error")                                                                    \
  X(CUDA_ERROR_INVALID_VALUE, 1, "invalid argument")                                                \
  X(CUDA_ERROR_OUT_OF_MEMORY, 2, "out of memory")                                                   \
  X(CUDA_ERROR_NOT_INITIALIZED, 3, "the driver has not been initialised")                           \
  X(CUDA_ERROR_DEINITIALIZED, 4, "the driver is shutting down")                                     \
  X(CUDA_ERROR_STUB_LIBRARY, 34, "CUDA driver is a stub library")                                   \
  X(CUDA_ERROR_CALL_REQUIRES_NEWER_DRIVER, 36, "the call requires a newer driver")                  \
  X(CUDA_ERROR_DEVICE_UNAVAILABLE, 46, "the device is unavailable")                                 \
  X(CUDA_ERROR_NO_DEVICE, 100, "no CUDA-capable device is detected")                                \
  X(CUDA_ERROR_INVALID_DEVICE, 101, "invalid device ordinal")                                       \
  X(CUDA_ERROR_INVALID_IMAGE, 200, "device kernel image is invalid")                                \
  X(CUDA_ERROR_INVALID_CONTEXT, 201, "invalid device context")                                      \
  X(CUDA_ERROR_NO_BINARY_FOR_GPU, 209, "no kernel image is available for the device")               \
  X(CUDA_ERROR_INVALID_PTX, 218, "a PTX JIT compilation failed")                                    \
  X(CUDA_ERROR_JIT_COMPILER_NOT_FOUND, 221, "the PTX JIT compiler library is missing")              \
  X(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, 222, "the PTX was made by an unsupported toolchain")        \
  X(CUDA_ERROR_JIT_COMPILATION_DISABLED, 223, "PTX JIT compilation is disabled")                    \
  X(CUDA_ERROR_INVALID_SOURCE, 300, "device kernel source is invalid")                              \
  X(CUDA_ERROR_FILE_NOT_FOUND, 301, "file not found")                                               \
  X(CUDA_ERROR_OPERATING_SYSTEM, 304, "an operating system call failed")                            \
  X(CUDA_ERROR_INVALID_HANDLE, 400, "invalid resource handle")                                      \
  X(CUDA_ERROR_ILLEGAL_STATE, 401, "the operation is not valid in the current state")               \
  X(CUDA_ERROR_NOT_FOUND, 500, "named symbol not found")                                            \
  X(CUDA_ERROR_NOT_READY, 600, "device not ready")                                                  \
  X(CUDA_ERROR_ILLEGAL_ADDRESS, 700, "an illegal memory access was encountered")                    \
  X(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, 701, "too many resources requested for launch")             \
  X(CUDA_ERROR_LAUNCH_TIMEOUT, 702, "the launch timed out and was terminated")                      \
  X(CUDA_ERROR_CONTEXT_IS_DESTROYED, 709, "the context is destroyed")                               \
  X(CUDA_ERROR_ASSERT, 710, "device-side assert triggered")                                         \
  X(CUDA_ERROR_ILLEGAL_INSTRUCTION, 715, "an illegal instruction was encountered")                  \
  X(CUDA_ERROR_MISALIGNED_ADDRESS, 716, "misaligned address")                                       \
  X(CUDA_ERROR_LAUNCH_FAILED, 719, "unspecified launch failure")                                    \
  X(CUDA_ERROR_NOT_PERMITTED, 800, "operation not permitted")                                       \
  X(CUDA_ERROR_NOT_SUPPORTED, 801, "operation not supported")                                       \
  X(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, 803, "the driver and the kernel module do not match")        \
  X(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED, 900, "operation not permitted when stream is capturing") \
  X(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED, 901, "the stream capture was invalidated")               \
  X(CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD, 908, "the capture was not begun on this thread")        \
  X(CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE, 910, "the graph update was not performed")                \
  X(CUDA_ERROR_UNKNOWN, 999, "unknown error")

// The values are not contiguous: codes such as 2, 4, 5 and 6 are absent, so they read through the
// numeric fallback, for example "CUBLAS_STATUS 2". Each caller's `X` stringises the name for the
// switch case.
#define MORVEX_CUBLAS_STATUSES(X)       \
  X(CUBLAS_STATUS_SUCCESS, 0)           \
  X(CUBLAS_STATUS_NOT_INITIALIZED, 1)   \
  X(CUBLAS_STATUS_ALLOC_FAILED, 3)      \
  X(CUBLAS_STATUS_INVALID_VALUE, 7)     \
  X(CUBLAS_STATUS_ARCH_MISMATCH, 8)     \
  X(CUBLAS_STATUS_MAPPING_ERROR, 11)    \
  X(CUBLAS_STATUS_EXECUTION_FAILED, 13) \
  X(CUBLAS_STATUS_INTERNAL_ERROR, 14)   \
  X(CUBLAS_STATUS_NOT_SUPPORTED, 15)    \
  X(CUBLAS_STATUS_LICENSE_ERROR, 16)

// Values 0 to 11 are contiguous and are followed by 31 alone, so any code from 12 to 30 prints as
// "CUSOLVER_STATUS {n}".
#define MORVEX_CUSOLVER_STATUSES(X)               \
  X(CUSOLVER_STATUS_SUCCESS, 0)                   \
  X(CUSOLVER_STATUS_NOT_INITIALIZED, 1)           \
  X(CUSOLVER_STATUS_ALLOC_FAILED, 2)              \
  X(CUSOLVER_STATUS_INVALID_VALUE, 3)             \
  X(CUSOLVER_STATUS_ARCH_MISMATCH, 4)             \
  X(CUSOLVER_STATUS_MAPPING_ERROR, 5)             \
  X(CUSOLVER_STATUS_EXECUTION_FAILED, 6)          \
  X(CUSOLVER_STATUS_INTERNAL_ERROR, 7)            \
  X(CUSOLVER_STATUS_MATRIX_TYPE_NOT_SUPPORTED, 8) \
  X(CUSOLVER_STATUS_NOT_SUPPORTED, 9)             \
  X(CUSOLVER_STATUS_ZERO_PIVOT, 10)               \
  X(CUSOLVER_STATUS_INVALID_LICENSE, 11)          \
  X(CUSOLVER_STATUS_INVALID_WORKSPACE, 31)

// The values run contiguously from 0 to 7. Any other value keeps the "ncclResult {n}" text that
// `nccl_result_text` starts with, and it may still gain the library's description.
#define MORVEX_NCCL_RESULTS(X) \
  X(ncclSuccess, 0)            \
  X(ncclUnhandledCudaError, 1) \
  X(ncclSystemError, 2)        \
  X(ncclInternalError, 3)      \
  X(ncclInvalidArgument, 4)    \
  X(ncclInvalidUsage, 5)       \
  X(ncclRemoteError, 6)        \
  X(ncclInProgress, 7)

}  // namespace morvex::cuda::driver::detail
