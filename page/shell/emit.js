// The body of the function through which the window shell delivers one event to the page:
// `name` and the JSON text `payload` are its arguments, never spliced into this source.
window.kivo?.__emit(name, JSON.parse(payload));
