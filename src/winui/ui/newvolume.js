// The new volume and store form.
window.VX = window.VX || {};
