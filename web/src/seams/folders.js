// Folders, shares and the trash.
//
// Interim version: creating a folder is not offered yet, so the sidebar's
// button stays disabled.

export const can_create_folder = false;

/** The sidebar's "new folder" button. */
export function create_folder(app) {
  void app;
}
