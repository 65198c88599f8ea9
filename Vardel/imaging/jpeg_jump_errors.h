#pragma once
// libjpeg reports a fatal error by calling error_exit, which must not return: with these errors it
// jumps back to the setjmp of the decode that failed. Warnings (a file cut short, damaged data) are
// decoded through, as libvips decodes them, and not printed. A function that sets the jump point
// must hold no object with a destructor across libjpeg's calls.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace vardel {

struct JpegJumpErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// `info` reports through `errors`; the caller sets the jump point next, with setjmp(errors.jump).
inline void reportJpegErrorsByJump(jpeg_decompress_struct& info, JpegJumpErrors& errors) {
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegJumpErrors*>(c->err)->jump, 1); };
    errors.manager.output_message = [](j_common_ptr) {};
}

}  // namespace vardel
