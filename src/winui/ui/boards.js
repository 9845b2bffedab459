// The Keepline, copy, storage, directory and advanced boards.
window.VX = window.VX || {};
