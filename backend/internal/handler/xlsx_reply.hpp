#pragma once
// Spreadsheet downloads written while their rows are read: the workbook goes out in
// pieces as it is made, so that an export of any length holds a row and a few dozen
// kilobytes of the file, never the whole sheet or archive.
#include <exception>
#include <functional>
#include <string_view>

#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/http/context.hpp"

namespace tamrel::handler {

// Answers the .xlsx download `file_name` (as sendXLSX) whose sheet `sheet_name` holds the
// rows `rows` adds. A short file goes out as a plain reply; a longer one needs a place
// for a streamed reply, and without one it answers 10008 like the long lists. A failure
// before anything went out is answered by `fail` (10005 with the error's text when
// none); after that the reply can only be cut off, and the request counts as failed.
void sendXLSXStreamed(http::Context& c, std::string_view file_name, std::string_view sheet_name,
                      const std::function<void(ucbase::XLSXSheetWriter&)>& rows,
                      const std::function<void(http::Context&, const std::exception&)>& fail = {});

}  // namespace tamrel::handler
