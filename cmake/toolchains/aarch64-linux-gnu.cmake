# ARM64, little-endian.
set(TFTPC_CROSS_TRIPLE aarch64-linux-gnu)
set(TFTPC_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
