#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "base/text.hpp"
#include "documents/pdf.hpp"

namespace orvane::documents {
namespace {

// Poppler reports every damaged object on standard error; what matters
// reaches the user as the file's reason instead.
void quiet(const std::string&, void*) {}

}  // namespace

const bool reads_pdf_text = true;

Result<std::vector<Passage>> pdf_pages(const std::filesystem::path& file) {
    static const bool silenced = (poppler::set_debug_error_function(quiet, nullptr), true);
    (void)silenced;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
    if (!document) return Error{"is a damaged PDF that cannot be read"};
    if (document->is_locked()) return Error{"is a PDF protected by a password"};
    std::vector<Passage> pages;
    const int count = document->pages();
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        Passage passage;
        passage.page = i + 1;
        passage.text = to_utf8_lossy(std::string_view(utf8.data(), utf8.size()));
        pages.push_back(std::move(passage));
    }
    return pages;
}

}  // namespace orvane::documents
