#include "app/ui/ui.h"

#include "core/json_write.h"

namespace pellumo::ui {

namespace detail {

void CellBase::mark_read() {
    if (ui && ui->rendering()) read_in_render = ui->generation();
}

void CellBase::changed() {
    ++version;
    if (ui) ui->cell_changed(*this);
}

}  // namespace detail

Ui::Ui(std::function<void()> schedule, Page& page, std::shared_ptr<Loop> loop)
    : schedule_(std::move(schedule)), page_(page), loop_(std::move(loop)) {}

Ui::~Ui() {
    // Component states may hold cells and handlers; they go before the rest of the layer.
    handlers_ = {};
    written_ = {};
    memos_ = {};
    held_.clear();
}

void Ui::cell_changed(const detail::CellBase& cell) {
    // Only a cell that the last render (or the one under way) read can change what the page shows.
    if (cell.read_in_render == 0 || cell.read_in_render < last_rendered_) return;
    if (scheduled_) return;
    scheduled_ = true;
    schedule_();
}

void Ui::effect_on(std::uint64_t& seen, std::uint64_t version, std::function<void()> effect) {
    if (seen == version) return;
    seen = version;
    after_render(std::move(effect));
}

void Ui::render() {
    scheduled_ = false;
    if (!root_) return;

    rendering_ = true;
    HandlerTable handlers;
    const Node tree = root_();
    Written written = write_html(tree, handlers, memos_);
    rendering_ = false;
    handlers_ = std::move(handlers);

    // Components this render did not reach are gone; their states end here.
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.seen != generation_)
            it = held_.erase(it);
        else
            ++it;
    }
    last_rendered_ = generation_++;
    ++renders_;

    const bool unchanged = page_current_ && written.same_document(written_);
    written_ = std::move(written);
    html_.reset();
    if (!unchanged) {
        std::string script = "window.pellumoUi.patch(";
        json::append_string(script, written_.patch);
        script += ")";
        page_.evaluate(std::move(script));
        page_current_ = true;
    }

    auto effects = std::move(effects_);
    effects_.clear();
    for (auto& e : effects) e();
}

void Ui::page_reloaded() {
    ++page_generation_;
    resend();
}

const std::string& Ui::last_html() const {
    if (!html_) html_ = written_.html();
    return *html_;
}

void Ui::resend() {
    page_current_ = false;
    memos_.page_reset();
    if (scheduled_) return;
    scheduled_ = true;
    schedule_();
}

bool Ui::dispatch(std::string_view address, const Event& event) {
    if (address.empty() && event.type == "resend") {
        resend();
        return true;
    }
    const Handler* h = handlers_.find(address, event.type);
    if (!h) h = memos_.find(address, event.type);
    if (!h) return false;
    Handler copy = *h;  // the handler may lead to a render that replaces the table
    copy(event);
    return true;
}

}  // namespace pellumo::ui
