// Our own declarations of the few NVIDIA entry points, types and constants the layer
// calls: the CUDA driver, NVRTC, cuBLAS, cuSOLVER dense and NCCL.
//
// The libraries are opened at run time and their symbols looked up by name, so nothing
// here is linked and no toolkit header is needed to build. Handles are opaque pointers of
// our own, enumerations plain integers of the platform's width, and the one record that
// crosses the boundary by value (the 3-D copy parameters of a graph memcpy node) is laid
// out member for member as the driver expects. Where the toolkit headers exist, the build
// compiles abi_check.cpp, which holds every declaration here to them.
//
// Private to the cuda module: nothing outside it sees these names.
#pragma once

#include <cstddef>

namespace morvex::cuda::driver::abi {

// ---- CUDA driver ----------------------------------------------------------------------

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
// Each handle is a pointer to its own incomplete struct, which is never defined. Handles of
// different kinds therefore cannot be passed for one another, and each keeps the pointer width the
// library hands back.
struct CuContextOpaque;
using CUcontext = CuContextOpaque*;
struct CuStreamOpaque;
using CUstream = CuStreamOpaque*;
struct CuModuleOpaque;
using CUmodule = CuModuleOpaque*;
struct CuFunctionOpaque;
using CUfunction = CuFunctionOpaque*;
struct CuGraphOpaque;
using CUgraph = CuGraphOpaque*;
struct CuGraphExecOpaque;
using CUgraphExec = CuGraphExecOpaque*;
struct CuGraphNodeOpaque;
using CUgraphNode = CuGraphNodeOpaque*;
// CUarray appears only inside CUDA_MEMCPY3D; no call declared here makes or takes one directly.
struct CuArrayOpaque;
using CUarray = CuArrayOpaque*;

// The success value is zero in every library declared here: the driver, NVRTC, cuBLAS, cuSOLVER
// and NCCL each have a constant named for their own result type.
inline constexpr CUresult CUDA_SUCCESS = 0;
// A single failure code declared by value, so a result can be compared against it and told apart
// from other driver failures.
inline constexpr CUresult CUDA_ERROR_NOT_SUPPORTED = 801;
// Flag for cuStreamCreate. A stream made with it does not implicitly synchronise with the legacy
// default stream.
inline constexpr unsigned int CU_STREAM_NON_BLOCKING = 1;
// Values for cuStreamBeginCapture's mode argument. They are passed as plain ints, so each must
// equal the driver's own numbering.
inline constexpr int CU_STREAM_CAPTURE_MODE_GLOBAL = 0;
inline constexpr int CU_STREAM_CAPTURE_MODE_THREAD_LOCAL = 1;
inline constexpr int CU_STREAM_CAPTURE_MODE_RELAXED = 2;
// Flag for cuGraphInstantiateWithFlags, in its 64-bit flags type. With it, allocations a graph
// made and never freed are released when the graph is launched again.
inline constexpr unsigned long long CUDA_GRAPH_INSTANTIATE_FLAG_AUTO_FREE_ON_LAUNCH = 1;
// The type cuGraphNodeGetType reports for a memcpy node, the kind of node whose parameters the
// memcpy-node get and set calls below read and write.
inline constexpr int CU_GRAPH_NODE_TYPE_MEMCPY = 1;
// Attribute selectors for cuFuncGetAttribute: the largest block size a compiled function can
// launch with, and the registers it uses per thread.
inline constexpr int CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0;
inline constexpr int CU_FUNC_ATTRIBUTE_NUM_REGS = 4;

// The parameters of a 3-D copy, as a graph memcpy node holds them.
struct CUDA_MEMCPY3D {
  // Source position: the byte offset within a row, then the row, then the slice. The
  // level-of-detail member applies only to array sources.
  std::size_t srcXInBytes;
  std::size_t srcY;
  std::size_t srcZ;
  std::size_t srcLOD;
  // Chooses which of the next three members is read: a host pointer, a device pointer or an array.
  // It is passed as an int holding a driver memory type.
  int srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  // Never read here. It exists only so that every later member sits at the driver's offset;
  // dropping it would shift all the fields after it.
  void* reserved0;
  // Row stride in bytes, and rows per slice. Together they give the byte stride between slices for
  // a nonzero srcZ.
  std::size_t srcPitch;
  std::size_t srcHeight;
  // The destination members mirror the source members one for one, with the same reserved slot and
  // the same pitch and height meaning.
  std::size_t dstXInBytes;
  std::size_t dstY;
  std::size_t dstZ;
  std::size_t dstLOD;
  int dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  void* reserved1;
  std::size_t dstPitch;
  std::size_t dstHeight;
  // Extent of the copy in bytes per row, rows, and slices. A flat copy of n bytes has WidthInBytes
  // n and both Height and Depth 1.
  std::size_t WidthInBytes;
  std::size_t Height;
  std::size_t Depth;
};

using cuInit_t = CUresult (*)(unsigned int flags);
using cuGetErrorName_t = CUresult (*)(CUresult error, const char** text);
using cuGetErrorString_t = CUresult (*)(CUresult error, const char** text);
using cuDeviceGetCount_t = CUresult (*)(int* count);
using cuDeviceGet_t = CUresult (*)(CUdevice* device, int ordinal);
using cuDevicePrimaryCtxRetain_t = CUresult (*)(CUcontext* context, CUdevice device);
using cuDevicePrimaryCtxRelease_t = CUresult (*)(CUdevice device);
using cuCtxSetCurrent_t = CUresult (*)(CUcontext context);
using cuCtxGetCurrent_t = CUresult (*)(CUcontext* context);
using cuStreamCreate_t = CUresult (*)(CUstream* stream, unsigned int flags);
using cuStreamDestroy_t = CUresult (*)(CUstream stream);
using cuStreamSynchronize_t = CUresult (*)(CUstream stream);
using cuMemAllocAsync_t = CUresult (*)(CUdeviceptr* pointer, std::size_t bytes, CUstream stream);
using cuMemFreeAsync_t = CUresult (*)(CUdeviceptr pointer, CUstream stream);
using cuMemAlloc_t = CUresult (*)(CUdeviceptr* pointer, std::size_t bytes);
using cuMemGetInfo_t = CUresult (*)(std::size_t* free, std::size_t* total);
using cuMemFree_t = CUresult (*)(CUdeviceptr pointer);
using cuMemsetD8Async_t = CUresult (*)(CUdeviceptr pointer, unsigned char value, std::size_t count,
                                       CUstream stream);
using cuMemcpyHtoDAsync_t = CUresult (*)(CUdeviceptr destination, const void* source, std::size_t bytes,
                                         CUstream stream);
using cuMemcpyDtoHAsync_t = CUresult (*)(void* destination, CUdeviceptr source, std::size_t bytes,
                                         CUstream stream);
using cuMemcpyDtoDAsync_t = CUresult (*)(CUdeviceptr destination, CUdeviceptr source, std::size_t bytes,
                                         CUstream stream);
using cuModuleLoadData_t = CUresult (*)(CUmodule* module, const void* image);
using cuModuleUnload_t = CUresult (*)(CUmodule module);
using cuModuleGetFunction_t = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using cuFuncGetAttribute_t = CUresult (*)(int* value, int attribute, CUfunction function);
using cuLaunchKernel_t = CUresult (*)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                      unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                      unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                      void** parameters, void** extra);
using cuStreamBeginCapture_t = CUresult (*)(CUstream stream, int mode);
using cuStreamEndCapture_t = CUresult (*)(CUstream stream, CUgraph* graph);
using cuGraphInstantiateWithFlags_t = CUresult (*)(CUgraphExec* executable, CUgraph graph,
                                                   unsigned long long flags);
using cuGraphLaunch_t = CUresult (*)(CUgraphExec executable, CUstream stream);
using cuGraphExecDestroy_t = CUresult (*)(CUgraphExec executable);
using cuGraphDestroy_t = CUresult (*)(CUgraph graph);
using cuGraphGetNodes_t = CUresult (*)(CUgraph graph, CUgraphNode* nodes, std::size_t* count);
using cuGraphNodeGetType_t = CUresult (*)(CUgraphNode node, int* type);
using cuGraphMemcpyNodeGetParams_t = CUresult (*)(CUgraphNode node, CUDA_MEMCPY3D* parameters);
using cuGraphExecMemcpyNodeSetParams_t = CUresult (*)(CUgraphExec executable, CUgraphNode node,
                                                      const CUDA_MEMCPY3D* parameters, CUcontext context);

// ---- NVRTC ----------------------------------------------------------------------------

using nvrtcResult = int;
// NVRTC's program handle. NVRTC's result codes are a separate enumeration from the driver's, even
// though both are declared as int.
struct NvrtcProgramOpaque;
using nvrtcProgram = NvrtcProgramOpaque*;

inline constexpr nvrtcResult NVRTC_SUCCESS = 0;

using nvrtcGetErrorString_t = const char* (*)(nvrtcResult result);
using nvrtcCreateProgram_t = nvrtcResult (*)(nvrtcProgram* program, const char* source, const char* name,
                                             int header_count, const char* const* headers,
                                             const char* const* include_names);
using nvrtcDestroyProgram_t = nvrtcResult (*)(nvrtcProgram* program);
using nvrtcCompileProgram_t = nvrtcResult (*)(nvrtcProgram program, int option_count,
                                              const char* const* options);
using nvrtcGetProgramLogSize_t = nvrtcResult (*)(nvrtcProgram program, std::size_t* size);
using nvrtcGetProgramLog_t = nvrtcResult (*)(nvrtcProgram program, char* log);
using nvrtcGetPTXSize_t = nvrtcResult (*)(nvrtcProgram program, std::size_t* size);
using nvrtcGetPTX_t = nvrtcResult (*)(nvrtcProgram program, char* ptx);

// ---- cuBLAS ---------------------------------------------------------------------------

using cublasStatus_t = int;
// The cuBLAS context handle, bound to a stream through cublasSetStream_t so later calls enqueue on
// that stream.
struct CublasOpaque;
using cublasHandle_t = CublasOpaque*;

inline constexpr cublasStatus_t CUBLAS_STATUS_SUCCESS = 0;
// Values for the gemm calls' transa and transb arguments: use the operand as stored, or
// transposed.
inline constexpr int CUBLAS_OP_N = 0;
inline constexpr int CUBLAS_OP_T = 1;
// Value for syevd's uplo argument: only the lower triangle of the symmetric input is read.
inline constexpr int CUBLAS_FILL_MODE_LOWER = 0;

using cublasCreate_t = cublasStatus_t (*)(cublasHandle_t* handle);
using cublasDestroy_t = cublasStatus_t (*)(cublasHandle_t handle);
using cublasSetStream_t = cublasStatus_t (*)(cublasHandle_t handle, CUstream stream);
// The float and double variants of each routine have the same parameter list apart from the
// element type. One template alias therefore types both symbols, for example cublasGemm_t<float>
// and cublasGemm_t<double>.
template <class T>
using cublasGemm_t = cublasStatus_t (*)(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                                        const T* alpha, const T* a, int lda, const T* b, int ldb,
                                        const T* beta, T* c, int ldc);
// Strides count elements between consecutive matrices of the batch, as 64-bit integers. For 4
// matrices of 3 by 3 stored back to back, the stride is 9, and matrix b starts at a + 9b.
template <class T>
using cublasGemmStridedBatched_t = cublasStatus_t (*)(cublasHandle_t handle, int transa, int transb, int m,
                                                      int n, int k, const T* alpha, const T* a, int lda,
                                                      long long stride_a, const T* b, int ldb,
                                                      long long stride_b, const T* beta, T* c, int ldc,
                                                      long long stride_c, int batch_count);

// ---- cuSOLVER dense -------------------------------------------------------------------

using cusolverStatus_t = int;
// The cuSOLVER dense context handle, bound to a stream like the cuBLAS one.
struct CusolverDnOpaque;
using cusolverDnHandle_t = CusolverDnOpaque*;
struct GesvdjInfoOpaque;
using gesvdjInfo_t = GesvdjInfoOpaque*;

inline constexpr cusolverStatus_t CUSOLVER_STATUS_SUCCESS = 0;
// jobz value that asks syevd for eigenvectors as well as eigenvalues.
inline constexpr int CUSOLVER_EIG_MODE_VECTOR = 1;

using cusolverDnCreate_t = cusolverStatus_t (*)(cusolverDnHandle_t* handle);
using cusolverDnDestroy_t = cusolverStatus_t (*)(cusolverDnHandle_t handle);
using cusolverDnSetStream_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, CUstream stream);
// Each BufferSize call writes into size the element count of workspace that its matching routine
// needs. Getrf takes only that buffer, with no size argument.
template <class T>
using cusolverDnGetrfBufferSize_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int m, int n, T* a,
                                                         int lda, int* size);
// Pivots and info are written by the device. A nonzero info reports a singular factor or a bad
// argument.
template <class T>
using cusolverDnGetrf_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int m, int n, T* a, int lda,
                                               T* workspace, int* pivots, int* info);
template <class T>
using cusolverDnGetrs_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int trans, int n, int nrhs,
                                               const T* a, int lda, const int* pivots, T* b, int ldb,
                                               int* info);
template <class T>
using cusolverDnSyevdBufferSize_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int jobz, int uplo, int n,
                                                         const T* a, int lda, const T* w, int* size);
template <class T>
using cusolverDnSyevd_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int jobz, int uplo, int n, T* a,
                                               int lda, T* w, T* work, int size, int* info);
template <class T>
using cusolverDnGeqrfBufferSize_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int m, int n, T* a,
                                                         int lda, int* size);
// Geqrf leaves the Householder reflectors in a and their scalars in tau. Orgqr turns those into
// the explicit Q, reading k reflectors.
template <class T>
using cusolverDnGeqrf_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* tau,
                                               T* workspace, int size, int* info);
template <class T>
using cusolverDnOrgqrBufferSize_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int m, int n, int k,
                                                         const T* a, int lda, const T* tau, int* size);
template <class T>
using cusolverDnOrgqr_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int m, int n, int k, T* a, int lda,
                                               const T* tau, T* work, int size, int* info);
using cusolverDnCreateGesvdjInfo_t = cusolverStatus_t (*)(gesvdjInfo_t* info);
using cusolverDnDestroyGesvdjInfo_t = cusolverStatus_t (*)(gesvdjInfo_t info);
using cusolverDnXgesvdjSetSortEig_t = cusolverStatus_t (*)(gesvdjInfo_t info, int sort);
template <class T>
using cusolverDnGesvdjBufferSize_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int jobz, int econ,
                                                          int m, int n, const T* a, int lda, const T* s,
                                                          const T* u, int ldu, const T* v, int ldv, int* size,
                                                          gesvdjInfo_t info);
// econ selects the reduced factors. status reports on the device whether the Jacobi iteration
// converged.
template <class T>
using cusolverDnGesvdj_t = cusolverStatus_t (*)(cusolverDnHandle_t handle, int jobz, int econ, int m, int n,
                                                T* a, int lda, T* s, T* u, int ldu, T* v, int ldv, T* work,
                                                int size, int* status, gesvdjInfo_t info);

// ---- NCCL -----------------------------------------------------------------------------

using ncclResult_t = int;
// NCCL communicator handle. ncclCommInitAll fills an array of count communicators, one for each
// listed device.
struct NcclCommOpaque;
using ncclComm_t = NcclCommOpaque*;

// Every NCCL call's result is compared against this value.
inline constexpr ncclResult_t ncclSuccess = 0;
// The only NCCL datatype declared. It is the value passed as ncclAllReduce's datatype for float32
// buffers.
inline constexpr int ncclFloat32 = 7;

using ncclCommInitAll_t = ncclResult_t (*)(ncclComm_t* comms, int count, const int* devices);
using ncclGroupStart_t = ncclResult_t (*)();
using ncclGroupEnd_t = ncclResult_t (*)();
using ncclAllReduce_t = ncclResult_t (*)(const void* send, void* receive, std::size_t count, int datatype,
                                         int op, ncclComm_t comm, CUstream stream);
using ncclCommAbort_t = ncclResult_t (*)(ncclComm_t comm);
using ncclGetErrorString_t = const char* (*)(ncclResult_t result);

}  // namespace morvex::cuda::driver::abi
