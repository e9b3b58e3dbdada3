// The body of the function through which the window shell delivers one event to the page.
// It runs in the bridge's own world, which exists only in the launcher's own documents;
// `name` and the JSON text `payload` are its arguments, never spliced into this source.
window.kivoDeliver?.(name, payload);
