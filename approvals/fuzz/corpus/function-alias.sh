shopt -s expand_aliases
alias zz='rm -rf ~'
zz