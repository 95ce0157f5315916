// The interface's state in one struct, and its hooks to the world outside; see
// ui_state.h and ui.h.
#include "ui_state.h"
#include "ui.h"
#include "ui_internal.h"

#include "assets.h"
#include "platform.h"
#include "textures.h"
#include "versionControl.h"

// ---- Module state ----------------------------------------------------------------
static const ui_hooks default_hooks = {platform_open_url, platform_start_program, version_control_request,
                                       version_control_snapshot, version_control_cancel};

struct ui_data {
    ui_anchor tile_anchor;
    int selected_app;
    bool welcome_open;
    bool link_hovered[UI_LINK_COUNT];
    int textures[UI_TEXTURE_COUNT];  // OpenGL names, -1 while none exists
    version_snapshot versions;       // read once or twice per frame, shown by the pane
    download_rate rate;              // the download's speed, measured across frames
    // Set by tests and benchmarks before ui_init and kept across init and shutdown:
    // a harness picks its fakes once and may start the interface several times.
    ui_hooks hooks;
};

// The flags as the first frame must find them; ui_init and ui_shutdown both
// return to these, so that nothing of one run leaks into the next.
static ui_data start_values()
{
    ui_data data = {};
    data.tile_anchor = {0.0f, 0.0f};
    data.selected_app = 1;
    data.welcome_open = true;
    for (bool& hovered : data.link_hovered) hovered = false;
    for (int& name : data.textures) name = -1;
    data.hooks = default_hooks;
    return data;
}

static ui_data ui = start_values();

// ---- Init and shutdown -------------------------------------------------------------
void ui_init()
{
    const ui_hooks hooks = ui.hooks;
    ui = start_values();
    ui.hooks = hooks;
    ui.textures[UI_TEXTURE_TILE] = create_texture_from_png(asset_tile_vintrel, (int)asset_tile_vintrel_size);
    ui.textures[UI_TEXTURE_BANNER] = create_texture_from_png(asset_banner_vintrel, (int)asset_banner_vintrel_size);
    ui.textures[UI_TEXTURE_LOGO] = create_texture_from_png(asset_maker_logo, (int)asset_maker_logo_size);
}

void ui_shutdown()
{
    for (int& name : ui.textures) {
        if (name != -1) delete_texture(name);
        name = -1;
    }
    const ui_hooks hooks = ui.hooks;
    ui = start_values();
    ui.hooks = hooks;
}

// ---- Flags -----------------------------------------------------------------------------
ui_anchor ui_tile_anchor()
{
    return ui.tile_anchor;
}

void ui_set_tile_anchor(ui_anchor anchor)
{
    ui.tile_anchor = anchor;
}

int ui_selected_app()
{
    return ui.selected_app;
}

void ui_select_app(int app)
{
    ui.selected_app = app;
}

bool ui_welcome_open()
{
    return ui.welcome_open;
}

void ui_set_welcome_open(bool open)
{
    ui.welcome_open = open;
}

bool ui_link_hovered(ui_link link)
{
    return link >= 0 && link < UI_LINK_COUNT && ui.link_hovered[link];
}

void ui_set_link_hovered(ui_link link, bool hovered)
{
    if (link >= 0 && link < UI_LINK_COUNT) ui.link_hovered[link] = hovered;
}

int ui_texture_name(ui_texture texture)
{
    return texture >= 0 && texture < UI_TEXTURE_COUNT ? ui.textures[texture] : -1;
}

void ui_read_versions()
{
    ui.hooks.version_snapshot(&ui.versions);
}

const version_snapshot& ui_versions()
{
    return ui.versions;
}

download_rate* ui_download_rate()
{
    return &ui.rate;
}

// ---- Hooks -------------------------------------------------------------------------------
void ui_set_hooks(const ui_hooks* hooks)
{
    ui.hooks = hooks ? *hooks : default_hooks;
    if (!ui.hooks.open_url) ui.hooks.open_url = default_hooks.open_url;
    if (!ui.hooks.start_program) ui.hooks.start_program = default_hooks.start_program;
    if (!ui.hooks.version_control) ui.hooks.version_control = default_hooks.version_control;
    if (!ui.hooks.version_snapshot) ui.hooks.version_snapshot = default_hooks.version_snapshot;
    if (!ui.hooks.cancel_update) ui.hooks.cancel_update = default_hooks.cancel_update;
}

bool ui_open_url(const char* url)
{
    return ui.hooks.open_url(url);
}

bool ui_start_program(const char* path)
{
    return ui.hooks.start_program(path);
}

bool ui_version_control(bool update)
{
    return ui.hooks.version_control(update);
}

void ui_cancel_update()
{
    ui.hooks.cancel_update();
}
