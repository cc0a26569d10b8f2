import "./app-1.js";
console.log("chunk");
