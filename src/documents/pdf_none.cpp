#include "documents/pdf.hpp"

namespace orvane::documents {

// No PDF reader is built for this system.
const bool reads_pdf_text = false;

Result<std::vector<Passage>> pdf_pages(const std::filesystem::path&) {
    return Error{"is a PDF, and PDFs are not read on Windows yet"};
}

}  // namespace orvane::documents
