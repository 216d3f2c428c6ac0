// What the desktop makes of files, as a file manager asks GIO: prints the
// content type GIO gives each file named on the command line, one per line,
// then "opener: ID" for every application registered for image/x-qvl.
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        GFile* file = g_file_new_for_path(argv[i]);
        GError* error = nullptr;
        GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                            G_FILE_QUERY_INFO_NONE, nullptr, &error);
        if (info == nullptr) {
            std::fprintf(stderr, "%s: %s\n", argv[i], error->message);
            g_error_free(error);
            g_object_unref(file);
            return 1;
        }
        std::printf("%s: %s\n", argv[i], g_file_info_get_content_type(info));
        g_object_unref(info);
        g_object_unref(file);
    }
    GList* apps = g_app_info_get_all_for_type("image/x-qvl");
    for (GList* a = apps; a != nullptr; a = a->next)
        std::printf("opener: %s\n", g_app_info_get_id(G_APP_INFO(a->data)));
    g_list_free_full(apps, g_object_unref);
    return 0;
}
